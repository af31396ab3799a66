# vela_fake_v4l2_test(<test target>): the test binary runs over the fake V4L2
# camera. The shim goes in as the binary's first own shared library, so it
# precedes the C library in symbol lookup exactly as an LD_PRELOAD would;
# unlike a preload it needs no environment (a test run by hand gets it too)
# and sits after the ASan/TSan runtime, whose interceptors then reach the
# shim as their "real" function. Usable before testing/ is configured (the
# target is resolved at generation).
include_guard(GLOBAL)

function(vela_fake_v4l2_test target)
  # The binary references the knobs, so --as-needed keeps the shim.
  target_link_libraries(${target} PRIVATE vela_fake_v4l2 vela_fake_v4l2_pattern)
  target_link_options(${target} PRIVATE "LINKER:--undefined=vela_fake_v4l2_loaded")
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()
