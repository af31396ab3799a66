// The program that builds the precompiled header of the benchmarks that use
// the media engine.
int main() { return 0; }
