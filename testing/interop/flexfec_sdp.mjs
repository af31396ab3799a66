// What a session description's video section says of FEC: the payload type
// of each FEC codec it lists, its FEC-FR groups (protected SSRC, FEC SSRC)
// and every SSRC it names.

const FEC_CODECS = ['flexfec-03', 'reed-solomon-fec', 'flexfec-rs-01', 'ulpfec'];

// The first video section of `sdp`: { codecs: {name: payload type},
// fecFr: [[media, fec]], ssrcs: [..] } (empty when there is none).
export function videoFec(sdp) {
  const out = { codecs: {}, fecFr: [], ssrcs: [] };
  const sections = (sdp || '').split(/\r?\n(?=m=)/);
  const video = sections.find((s) => s.startsWith('m=video'));
  if (!video) return out;
  for (const line of video.split(/\r?\n/)) {
    let m = /^a=rtpmap:(\d+) ([^/]+)\//.exec(line);
    if (m && FEC_CODECS.includes(m[2].toLowerCase())) out.codecs[m[2].toLowerCase()] = Number(m[1]);
    m = /^a=ssrc-group:FEC-FR (\d+) (\d+)/.exec(line);
    if (m) out.fecFr.push([Number(m[1]), Number(m[2])]);
    m = /^a=ssrc:(\d+) /.exec(line);
    if (m && !out.ssrcs.includes(Number(m[1]))) out.ssrcs.push(Number(m[1]));
  }
  return out;
}

// A one-line account of videoFec's reading.
export function describeFec(f) {
  const codecs = Object.entries(f.codecs).map(([n, pt]) => `${n}/${pt}`).join(' ') || 'no FEC codec';
  return `${codecs}; FEC-FR ${f.fecFr.map(([m, x]) => `${m}->${x}`).join(' ') || 'none'}`;
}

// Chromium's FlexFEC receipt over a window, judged against what the relay
// passed toward it then: `c0`, `c1` its video inbound-rtp figures at the
// window's ends; `fecSsrc` the FEC SSRC its description negotiated;
// `fecPassed` the FEC packets of that SSRC the relay passed toward it in
// the window, `mediaDropped` the media packets of the protected SSRC it
// dropped. Chromium must count FlexFEC packets, all under `fecSsrc`, as many
// as the relay passed (within what was in flight at either end: IN_FLIGHT of
// them), discard none where it reports discards (Chromium 156 lists no
// fecPacketsDiscarded for video). Its packetsLost is shown beside the media
// packets dropped: it counts a packet rebuilt, or resent under the RTX SSRC,
// as lost all the same, so it tells nothing of the repairs.
const IN_FLIGHT = 0.05;
export function chromiumFecReceipt(c0, c1, fecSsrc, fecPassed, mediaDropped) {
  const d = (k) => ((c1 && c1[k]) || 0) - ((c0 && c0[k]) || 0);
  const fecIn = d('fecPacketsReceived');
  const discarded = c1 ? c1.fecPacketsDiscarded : undefined;
  const ok = fecIn > 0 && c1.fecSsrc === fecSsrc && Math.abs(fecIn - fecPassed) <= IN_FLIGHT * fecPassed &&
    (discarded === undefined || discarded === 0);
  return {
    ok, fecIn,
    detail: `fecPacketsReceived +${fecIn} against ${fecPassed} FlexFEC packets passed toward it, fecSsrc ` +
      `${c1 && c1.fecSsrc} (negotiated ${fecSsrc}), fecPacketsDiscarded ${discarded === undefined ? 'not reported' : discarded}; ` +
      `${mediaDropped} media packets dropped, retransmitted +${d('retransmittedPacketsReceived')}, ` +
      `packetsLost +${d('packetsLost')}, nackCount +${d('nackCount')}, ` +
      `framesDecoded +${d('framesDecoded')}, freezes +${d('freezeCount')}`,
  };
}
