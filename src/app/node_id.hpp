// The node id: NODE_ID when set, else the id kept in the node-id file, generated and
// written there on first use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarn::app {

inline constexpr const char* kNodeIdFileName = ".tarnwell-node-id";

// "{HOME}/.tarnwell-node-id" when HOME is set and valid UTF-8 (an empty HOME gives
// "/.tarnwell-node-id"), else "/tmp/.tarnwell-node-id".
std::filesystem::path node_id_file_path();

// The trimmed content of the node-id file when it holds one. Otherwise a fresh version-4
// id, written to the file as its whole content without a newline; a failed write is
// ignored and the id still serves this run.
//
// The file may sit in /tmp (a root daemon without HOME), so it is never followed through a
// symbolic link: it is read only when it is a regular, singly linked file owned by root or
// the effective user, created exclusively with mode 0600, and a refused path is left alone.
std::string settle_node_id_file(const std::filesystem::path& path);

// NODE_ID exactly as set (no file is touched), else settle_node_id_file(node_id_file_path()).
std::string settle_node_id();

}  // namespace tarn::app
