// The checks a model-import command runs on its payload before it touches the file system.
// They look at the payload alone; the echoed probe (`expected`) is checked for inner
// consistency here and compared with the real folder later. A refusal is a command error:
// most are bad payloads (shown after "bad payload: "), a path with ".." is a plain message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "health/command_error.hpp"
#include "import/wire.hpp"

namespace tarn::import {

using Checked = std::expected<void, health::CommandError>;

// Longest operationId, in bytes.
inline constexpr std::size_t kMaxOperationIdBytes = 128;
// Most units one folder may describe.
inline constexpr std::size_t kMaxImportUnits = 2048;
// Longest raw-weights slug, in bytes.
inline constexpr std::size_t kMaxSlugBytes = 64;

Checked validate_absolute_path(std::string_view path);
Checked validate_operation_id(std::string_view operation_id);
Checked validate_repository_plan(const ProbeModelFolderResponse& expected);
// `mode` is none for a deletion, which skips the mode checks.
Checked validate_import_units(const ProbeModelFolderResponse& expected,
                              const std::vector<std::string>& selected_unit_ids,
                              std::optional<ImportMode> mode);

// The checks of each command, in their order.
Checked validate_import_request(const ImportModelFolderPayload& p);
Checked validate_delete_request(const DeleteModelFolderUnitsPayload& p);
Checked validate_cancel_request(const CancelModelImportPayload& p);

}  // namespace tarn::import
