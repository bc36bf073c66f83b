// The import engine: carries one import operation from its start to its outcome. It checks
// the folder again against the probe the controller echoed back, then takes one road: the
// Hugging Face repositories one by one (link, copy, or a move that may complete an earlier,
// interrupted one), a raw weights folder as a private model, or a move whose source an
// earlier attempt already consumed. The outcome has one line per selected repository.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cache/publish.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "import/operation.hpp"

namespace tarn::import {

enum class ImportStatus { Completed, Partial, Failed };
// "completed", "partial", "failed".
std::string_view wire_name(ImportStatus s);

struct ImportOutcome {
  std::string operation_id;
  std::vector<PublishedRepository> published;
  std::vector<FailedRepository> failed;
  std::string summary;
  ImportStatus status = ImportStatus::Completed;
  bool operator==(const ImportOutcome&) const = default;
};

ImportOutcome build_import_outcome(std::string operation_id,
                                   std::vector<PublishedRepository> published,
                                   std::vector<FailedRepository> failed);
// {operationId, status, published [{hfRepo, revision, sizeBytes, outcome}], failed [{hfRepo,
// reason}], summary}.
json::Value to_json(const ImportOutcome& o);

// What the session gives an import: where it reports, the manifest, the file operations.
struct ImportEngineContext {
  core::EventTarget target;
  std::filesystem::path manifest_path;
  std::shared_ptr<cache::FsOps> ops = cache::FsOps::real();
};

rt::Awaitable<std::expected<ImportOutcome, ModelImportError>> run_import_engine(
    ImportEngineContext ctx, std::shared_ptr<ImportOperation> op);

// The body of the import's task: runs the engine, clears the operation's activity, stores the
// result in the operation (waking its waiters) and removes the operation from the registry
// while the entry is still this operation.
rt::Awaitable<void> run_model_import(std::string operation_id, ImportEngineContext ctx,
                                     std::shared_ptr<ImportOperation> op,
                                     std::shared_ptr<ImportOperationRegistry> registry);

}  // namespace tarn::import
