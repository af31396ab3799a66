// Control block of the fake libqorv_se.so: knobs a test sets and what the
// fake saw. A test reaches it by opening the same file (the loader hands out
// the one instance) and calling QorvFakeControl().
#pragma once

#include <stdint.h>

struct QorvFakeState {
  // Knobs (0 = off).
  int fail_create;           // CreateDnnInference and CreateTcnnDenoiser answer 1
  int fail_create_from;      // when > 0: they answer 1 once this many objects were made
  int fail_model_load;       // LoadModel answers this value when non-zero
  int fail_denoiser_init;    // the denoiser's Init answers false
  int short_input_bytes;     // the spectrum input reports this many bytes fewer
  int short_output_bytes;    // the probability output likewise
  int no_state;              // no "inputbuffer" input, no state output
  // What the fake saw.
  int creates;               // inference and denoiser objects made
  int destroys;              // and released
  int paths_opened;          // model files and model folders given to it
  char last_path[512];
  int denoiser_rate;         // rate of the last Init
  int denoiser_last_count;   // samples of the last Process
  int runs;
  // 'c' for each object made, 'd' for each released, in order.
  char events[64];
  int event_count;
  // The input of the last Run, as written by the caller.
  float last_input[2048];
  int last_input_bytes;
  // MOS models ("mos v0 v1 ..."): inputs "input" and "n_wins", one output.
  char mos_input_name[16];     // knob: first input's name when set
  char mos_second_name[16];    // knob: second input's name when set
  int mos_zero_inputs;         // knob: no input tensors
  int mos_zero_outputs;        // knob: no output tensors
  int mos_offset_set;          // knob: report mos_offset as input 0's bytes
  int mos_offset;
  int mos_shape[8];            // the shape last set on input 0
  int mos_shape_sets;
  int mos_runs;
  int mos_input_floats;        // floats of the last run's input read
  float mos_input[90001];      // the last run's input, up to the count
};

typedef QorvFakeState* (*QorvFakeControlFn)();
inline constexpr char kQorvFakeControl[] = "QorvFakeControl";
// Bytes of the "inputbuffer" state the fake's models carry.
inline constexpr int kQorvFakeStateBytes = 16;
// A MOS model's input 0: 122 segments of 24 bands x 15 frames.
inline constexpr int kQorvFakeMosShape[8] = {1, 24, 15, 1, 0, 0, 0, 0};
