# The core files qbctl links (read from its link map in an `asan` build:
# -Wl,-Map, the libqb_core.a members under "Archive member included"). In
# batched builds they are batched apart from the rest of the core, so qbctl's
# batches hold only code it takes anyway. A core file qbctl comes to use
# belongs here: left in its folder's batch it brings its neighbours, and with
# them TLS or pcre2 (unit.qbctl.start_libraries fails in `asan`). The same
# holds for quillbarrow, the command-line client's engine-only part
# (unit.quillbarrow.light_start_libraries), whose core files are here too.
# Paths below qb_core/.
set(QB_QBCTL_CORE_SOURCES
  account/account_result.cpp
  auto/auto_events.cpp
  auto/auto_lane.cpp
  auto/auto_plan.cpp
  auto/cpu_sample.cpp
  auto/effective_profile.cpp
  config/build_settings.cpp
  config/program_version.cpp
  engine/connect_request.cpp
  engine/session_end_cause.cpp
  engine/session_sizes.cpp
  engine/tuning_profile.cpp
  engine/vpn_status.cpp
  net/proxy_config.cpp
  runtime/asio_impl.cpp
  runtime/clock.cpp
  runtime/error_text.cpp
  runtime/notifier.cpp
  runtime/spawn.cpp
  servers/cdn_edge_ranges.cpp
  servers/cdn_endpoint.cpp
  servers/cdn_lane.cpp
  servers/cdn_lane_plan.cpp
  servers/cidr.cpp
  servers/port_list.cpp
  servers/server_directory.cpp
  servers/server_endpoint.cpp
  servers/vpn_server.cpp
  speed/display_format.cpp
  speed/speed_meter.cpp
  util/ascii.cpp
  util/base64.cpp
  util/host_text.cpp
  util/iso_time.cpp
  util/json_read.cpp
  util/json_write.cpp
  util/plain_notation.cpp
  util/secure_random.cpp
  util/sha256.cpp
  util/state_file.cpp
  util/text_trim.cpp
  util/uniform_below.cpp
  util/utf8_check.cpp
  util/wire.cpp
)
