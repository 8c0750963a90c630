#pragma once

// The exit codes of every command but `diag send`, which gives the same
// numbers meanings of its own.

namespace qb::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNotLoggedIn = 3;
inline constexpr int kExitAccessDenied = 4;
inline constexpr int kExitBusy = 5;
inline constexpr int kExitProxyFailed = 6;
inline constexpr int kExitNoServer = 7;
inline constexpr int kExitEngine = 8;
inline constexpr int kExitTimeout = 9;
inline constexpr int kExitKeyring = 10;
inline constexpr int kExitDiagUsage = 64;
inline constexpr int kExitInterrupted = 130;

}  // namespace qb::cli
