// The counter of media_engine/pc/video_pattern.cc's pattern in a frame drawn
// small (8x4 cells, each one 8x9 block read at its centre; bits 16-31 the
// complement of 0-15); null when the complement does not match (the picture
// is damaged or not the pattern). Inlined into the pages that read it.
function readCounter(ctx, video) {
  ctx.drawImage(video, 0, 0, 64, 36);
  const px = ctx.getImageData(0, 0, 64, 36).data;
  let word = 0;
  for (let i = 0; i < 32; ++i) {
    const c = i % 8, r = Math.floor(i / 8);
    if (px[((r * 9 + 4) * 64 + c * 8 + 4) * 4 + 1] >= 128) word |= (1 << i);
  }
  word >>>= 0;
  const value = word & 0xffff;
  return ((word >>> 16) ^ 0xffff) === value ? value : null;
}
