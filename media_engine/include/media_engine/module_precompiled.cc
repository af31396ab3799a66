// The library that builds the module libraries' precompiled header.
namespace vela::media {
int ModulePrecompiledHeaderOwner() { return 0; }
}  // namespace vela::media
