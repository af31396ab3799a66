/*
 * Builds systematic Reed-Solomon matrices, keeps them in one mutex-guarded cache, and uses them to
 * make parity blocks and rebuild lost data blocks. A caller gets a model from GetRsModel and
 * passes it to the encode or decode functions, which work only on the model and the caller's
 * buffers and never touch the cache. Both directions end in Combine, a weighted sum of k blocks:
 * encoding takes the weights from a parity row, decoding from a row of an inverted k x k matrix.
 */
#include "media_engine/fec/vandermonde_code.h"

#include <string.h>

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <utility>

#include "media_engine/fec/gf256.h"

namespace vela::fec {

namespace {

// The mutex guards the other fields. order and by_key hold the same keys, and bytes is the sum of
// the matrix sizes in order, so they must change together.
struct RsModelCache {
  std::mutex mutex;
  int users = 0;
  // Most recently used first.
  std::list<std::pair<uint32_t, std::shared_ptr<const RsModel>>> order;
  std::map<uint32_t, decltype(order)::iterator> by_key;
  size_t bytes = 0;

  // The caller must hold the mutex.
  void ClearLocked() {
    order.clear();
    by_key.clear();
    bytes = 0;
  }
};

RsModelCache& Cache() {
  // Never deleted, so the cache stays usable while static objects are destroyed at exit.
  static RsModelCache* cache = new RsModelCache;
  return *cache;
}

std::shared_ptr<const RsModel> BuildRsModel(int k, int n) {
  const GfField& f = VandermondeField();
  auto model = std::make_shared<RsModel>();
  model->k = k;
  model->n = n;
  model->matrix.assign(static_cast<size_t>(n) * k, 0);
  // V[i][j] = x_i^j, x_0 = 0 (0^0 = 1), x_i = 2^(i-1).
  std::vector<uint8_t> v(static_cast<size_t>(n) * k, 0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < k; ++j) {
      uint8_t value;
      // x_0 = 0 has no power of 2, so its row is written directly. For the rest, exponents wrap at
      // 255, the order of the nonzero elements: i = 3, j = 2 gives Exp(4) = 16, which is 4^2.
      if (i == 0)
        value = j == 0 ? 1 : 0;
      else
        value = f.Exp(((i - 1) * j) % 255);
      v[static_cast<size_t>(i) * k + j] = value;
    }
  }
  std::vector<uint8_t> top(v.begin(), v.begin() + static_cast<size_t>(k) * k);
  // top becomes its own inverse here, and the parity loop below relies on that. For k = 2, n = 3
  // the inverse is {1 0, 1 1} and V[2] = {1 2}, so the parity row is {3 2}.
  if (!GfInvertMatrix(f, top.data(), k)) return nullptr;
  for (int r = 0; r < k; ++r) model->matrix[static_cast<size_t>(r) * k + r] = 1;
  // Parity row r = V[r] * top: the sum of top's rows, row j scaled by
  // V[r][j], one kernel pass a row.
  for (int r = k; r < n; ++r) {
    const uint8_t* vr = v.data() + static_cast<size_t>(r) * k;
    uint8_t* er = model->matrix.data() + static_cast<size_t>(r) * k;
    for (int j = 0; j < k; ++j) GfMulAddMem(f, er, vr[j], top.data() + static_cast<size_t>(j) * k, k);
  }
  return model;
}

// out = sum of coefficient[i] * block i (each over its own length), cleared to `bytes` first.
void Combine(const uint8_t* coefficients, const uint8_t* const* blocks, const size_t* lengths, size_t length_all,
             int count, uint8_t* out, size_t bytes) {
  const GfField& f = VandermondeField();
  // GfMulAddMem adds onto out, so it must start at zero. An output that shares memory with an
  // input block would wipe that input before it is read.
  memset(out, 0, bytes);
  for (int i = 0; i < count; ++i) {
    const size_t len = lengths ? lengths[i] : length_all;
    GfMulAddMem(f, out, coefficients[i], blocks[i], std::min(len, bytes));
  }
}

int Encode(const RsModel& model, const uint8_t* const* data, const size_t* lengths, size_t block_size,
           uint8_t* const* outputs) {
  size_t bytes = block_size;
  if (lengths) {
    bytes = 0;
    for (int i = 0; i < model.k; ++i) bytes = std::max(bytes, lengths[i]);
  }
  // Checked before the first write, so a refused call leaves the outputs untouched.
  if (bytes > kRsMaxBlockBytes) return 1;
  for (int r = model.k; r < model.n; ++r)
    Combine(model.Row(r), data, lengths, block_size, model.k, outputs[r - model.k], bytes);
  return 0;
}

int Decode(const RsModel& model, const uint8_t* const* inputs, const size_t* lengths, size_t block_size,
           const int* rows, uint8_t* const* outputs, const int* output_rows, int output_count) {
  const int k = model.k;
  size_t bytes = block_size;
  if (lengths) {
    bytes = 0;
    for (int i = 0; i < k; ++i) bytes = std::max(bytes, lengths[i]);
  }
  if (bytes > kRsMaxBlockBytes) return 1;
  // Row i of d states how input i was made from the k data blocks: a unit row for a data block,
  // the encoding row for parity. Its inverse therefore turns the inputs back into data.
  std::vector<uint8_t> d(static_cast<size_t>(k) * k, 0);
  for (int i = 0; i < k; ++i) {
    // Must come before the row is used as an index into d or the model.
    if (rows[i] < 0 || rows[i] >= model.n) return 1;
    if (rows[i] < k)
      d[static_cast<size_t>(i) * k + rows[i]] = 1;
    else
      memcpy(d.data() + static_cast<size_t>(i) * k, model.Row(rows[i]), k);
  }
  // Two inputs with the same row make d singular, which ends here.
  if (!GfInvertMatrix(VandermondeField(), d.data(), k)) return 1;
  for (int o = 0; o < output_count; ++o)
    if (output_rows[o] < 0 || output_rows[o] >= k) return 1;
  // A data block that was shorter than the longest input comes back padded with zeros; its real
  // length has to be known by other means.
  for (int o = 0; o < output_count; ++o)
    Combine(d.data() + static_cast<size_t>(output_rows[o]) * k, inputs, lengths, block_size, k, outputs[o], bytes);
  return 0;
}

}  // namespace

void AcquireRsModels() {
  RsModelCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  // GetRsModel also fills the cache when there are no users, so the first user drops whatever was
  // left from then.
  if (c.users == 0) c.ClearLocked();
  ++c.users;
}

void ReleaseRsModels() {
  RsModelCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.users <= 0) {
    c.users = 0;
    c.ClearLocked();
  }
}

std::shared_ptr<const RsModel> GetRsModel(int k, int n) {
  // GF(2^8) has 256 elements, hence at most 256 distinct x_i; a repeated one would give two equal
  // rows.
  if (k < 1 || n < k || n > 256) return nullptr;
  RsModelCache& c = Cache();
  // k = 10, n = 14 gives 0x000A000E.
  const uint32_t key = (static_cast<uint32_t>(k) << 16) | (static_cast<uint32_t>(n) & 0xFFFF);
  // Held through the build as well, so two threads asking for the same new pair build it once.
  std::lock_guard<std::mutex> lock(c.mutex);
  auto found = c.by_key.find(key);
  if (found != c.by_key.end()) {
    // splice moves the node without invalidating its iterator, so by_key needs no update.
    c.order.splice(c.order.begin(), c.order, found->second);
    return found->second->second;
  }
  std::shared_ptr<const RsModel> model = BuildRsModel(k, n);
  if (!model) return nullptr;
  const size_t size = model->matrix.size();
  // Evicts from the least recently used end until both limits hold. The largest matrix is 256 x
  // 256 = 65536 bytes, so a new model always fits.
  while (!c.order.empty() && (c.order.size() >= kRsModelCacheCount || c.bytes + size > kRsModelCacheBytes)) {
    c.bytes -= c.order.back().second->matrix.size();
    // The key is read from the list node, so this has to precede pop_back.
    c.by_key.erase(c.order.back().first);
    c.order.pop_back();
  }
  c.order.emplace_front(key, model);
  c.by_key[key] = c.order.begin();
  c.bytes += size;
  return model;
}

size_t RsModelCacheSize() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().order.size();
}

size_t RsModelCacheBytes() {
  std::lock_guard<std::mutex> lock(Cache().mutex);
  return Cache().bytes;
}

int EncodeProtectionPackets(const RsModel& model, const uint8_t* const* data, const size_t* lengths,
                            uint8_t* const* outputs) {
  // The block size of 0 is ignored as long as lengths is not null.
  return Encode(model, data, lengths, 0, outputs);
}

int EncodeProtectionLengths(const RsModel& model, const uint8_t* const* data, size_t block_size,
                            uint8_t* const* outputs) {
  return Encode(model, data, nullptr, block_size, outputs);
}

int DecodeProtectionPackets(const RsModel& model, const uint8_t* const* inputs, const size_t* lengths,
                            const int* rows, uint8_t* const* outputs, const int* output_rows, int output_count) {
  return Decode(model, inputs, lengths, 0, rows, outputs, output_rows, output_count);
}

int DecodeProtectionLengths(const RsModel& model, const uint8_t* const* inputs, size_t block_size, const int* rows,
                            uint8_t* const* outputs, const int* output_rows, int output_count) {
  return Decode(model, inputs, nullptr, block_size, rows, outputs, output_rows, output_count);
}

}  // namespace vela::fec
