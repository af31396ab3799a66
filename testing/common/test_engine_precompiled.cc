// The program that builds the precompiled header of the test programs that
// use the media engine.
int main() { return 0; }
