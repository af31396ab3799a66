# The system's ffmpeg libraries the audio decoder builds on.
if(NOT TARGET PkgConfig::VELA_AVCODEC_LIBS)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(VELA_AVCODEC_LIBS REQUIRED IMPORTED_TARGET GLOBAL libavformat libavcodec libswresample libavutil)
endif()
