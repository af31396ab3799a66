/* The C side of the engine test programs' precompiled header owner (a test
   program with C sources asks for one). */
int vela_test_engine_precompiled_c(void) { return 0; }
