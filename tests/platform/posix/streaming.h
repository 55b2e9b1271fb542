// What the platform suites need for the layer's way with large outputs: the
// small stream sizes that make files of a few MiB take every path of it, and
// file systems of the tests' own.
//
// The files suite runs again with MORVA_TEST_FILES=streaming: with the small
// stream sizes, so that its files take the ring that large outputs take.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace morva::test::streaming {

// A handle takes its ring at its second whole chunk, while its first is still
// on its way, of buffers of 1 MiB (more than all its first chunks, so that one
// never passes for the other), and syncs in the background every 512 KiB it
// wrote behind.
constexpr std::size_t kAfter = 256 * 1024;
constexpr std::size_t kChunk = 1024 * 1024;
constexpr std::size_t kSyncEvery = 512 * 1024;

// A fresh folder with a file system of type mounted on it (options as mount
// takes them), in a mount namespace of the process's own, which it enters at
// the first call, so that nothing of it outlives the process; an empty path,
// with the reason in why, where the system allows none. The first call needs
// a process with one thread.
std::filesystem::path PrivateMount(const char* type, const char* options, std::string& why);

}  // namespace morva::test::streaming
