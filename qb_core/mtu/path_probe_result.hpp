#pragma once

namespace qb {

// The answer of one path MTU probe outside the tunnel.
enum class PathProbeResult { ok, tooBigLocal, tooBigPath, unsupported };

}  // namespace qb
