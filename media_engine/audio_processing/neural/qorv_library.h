// The outside neural audio library libqorv_se.so as its users see it: the
// entry points they resolve and the two object interfaces (virtual slots in
// the library's order). Nothing links against the library: each user opens
// it through its own DynamicLoadLib (qorv_paths.h says from where).
#pragma once

#include <stdint.h>


namespace vela::media::apm {

// A model run by the library. Slots 0 and 1 are the destructors.
class QorvDnnInference {
 public:
  virtual ~QorvDnnInference() = default;
  // 0 when the model file at `path` was loaded.
  virtual int LoadModel(const char* path) = 0;
  // Reads the concatenated input tensors, writes the concatenated outputs.
  virtual void Run(const void* input, void* output) = 0;
  // io 0: inputs, 1: outputs.
  virtual int GetTensorCount(int io) = 0;
  virtual void GetTensorShape(int io, int index, int* dimensions) = 0;
  virtual const char* GetTensorName(int io, int index) = 0;
  // Bytes of the tensor.
  virtual int GetTensorSize(int io, int index) = 0;
  virtual void SetTensorShape(int io, const int* dimensions, int count) = 0;
};

// A full-band denoiser of 16-bit blocks. Slots 0 and 1 are the destructors.
class QorvTcnnDenoiser {
 public:
  virtual ~QorvTcnnDenoiser() = default;
  // True when the models under `model_folder` run at `sample_rate`.
  virtual bool Init(const char* model_folder, int sample_rate, bool dump, const char* dump_folder) = 0;
  virtual void Process(const int16_t* input, int count, int16_t* output) = 0;
};

// Entry points; 0 from a create function means the object was made.
using CreateDnnInferenceFn = int (*)(QorvDnnInference** object, int kind);
using DestroyDnnInferenceFn = void (*)(QorvDnnInference* object);
using CreateTcnnDenoiserFn = int (*)(QorvTcnnDenoiser** object);
using DestroyTcnnDenoiserFn = void (*)(QorvTcnnDenoiser* object);

// The library's own spellings ("Destory" included).
inline constexpr char kCreateDnnInference[] = "CreateDnnInference";
inline constexpr char kDestroyDnnInference[] = "DestoryDnnInference";
inline constexpr char kCreateTcnnDenoiser[] = "CreateTcnnDenoiser";
inline constexpr char kDestroyTcnnDenoiser[] = "DestoryTcnnDenoiser";
inline constexpr char kQorvLibraryFile[] = "libqorv_se.so";

}  // namespace vela::media::apm
