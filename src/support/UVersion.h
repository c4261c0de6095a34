// The program's version, from the project's version in CMakeLists.txt (CORVANE_VERSION, given
// to every unit that uses the support library). The protocol's own version line ("CV Serv
// v1.5.5 0616", the log's first line) is the design's and stays as it is.
#pragma once

#ifndef CORVANE_VERSION
#error "CORVANE_VERSION is defined by the build (CMakeLists.txt)"
#endif

namespace UVersion {

inline constexpr const char* kVersion = CORVANE_VERSION;
// How the server names itself on its start line and for --version.
inline constexpr const char* kProgramLine = "corvane-server " CORVANE_VERSION;

}  // namespace UVersion
