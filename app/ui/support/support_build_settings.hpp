#pragma once

// The support page's build settings: the address users write to, and how
// many days the service keeps a package, may hold one for a case, and keeps
// a package's record in its backups. The texts quote them.

#ifndef QB_SUPPORT_EMAIL
#define QB_SUPPORT_EMAIL "support@quillbarrow.invalid"
#endif
#ifndef QB_SUPPORT_KEEP_DAYS
#define QB_SUPPORT_KEEP_DAYS 30
#endif
#ifndef QB_SUPPORT_HOLD_DAYS
#define QB_SUPPORT_HOLD_DAYS 90
#endif
#ifndef QB_SUPPORT_RECORD_DAYS
#define QB_SUPPORT_RECORD_DAYS 60
#endif

namespace qb::app {

inline constexpr int kSupportKeepDays = QB_SUPPORT_KEEP_DAYS;
inline constexpr int kSupportHoldDays = QB_SUPPORT_HOLD_DAYS;
inline constexpr int kSupportRecordDays = QB_SUPPORT_RECORD_DAYS;
static_assert(kSupportKeepDays > 0 && kSupportHoldDays > 0 && kSupportRecordDays > 0,
              "the support retention days are whole days above 0");

}  // namespace qb::app
