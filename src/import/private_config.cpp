/*
 * Reads a handful of size figures from a model folder's config.json. The file is read up to a size
 * limit and parsed, a nested text-model object is picked if there is one, and each figure is then
 * looked up under several names. Nothing here reports an error: an unreadable file gives an empty
 * result, and a missing or unusable value leaves its field unset.
 */
#include "import/private_config.hpp"

#include <charconv>
#include <initializer_list>
#include <optional>

#include "core/fs.hpp"
#include "core/json.hpp"

namespace tarn::import {

namespace {

constexpr std::uint64_t kMaxCount = 2147483647;

// A count is an unsigned integer or a string of decimal digits, from 1 to 2^31 − 1.
std::optional<std::uint64_t> count_of(const json::Value& v) {
  std::optional<std::uint64_t> n;
  if (v.is_uint64()) {
    n = v.get_uint64();
  } else if (v.is_int64() && v.get_int64() >= 0) {
    n = static_cast<std::uint64_t>(v.get_int64());
  } else if (v.is_string()) {
    const auto& s = v.get_string();
    std::uint64_t parsed = 0;
    const char* end = s.data() + s.size();
    auto [at, ec] = std::from_chars(s.data(), end, parsed);
    // The whole string must be digits: "32" gives 32, while "32k", "-1" and a number too large for
    // 64 bits give nothing.
    if (!s.empty() && ec == std::errc{} && at == end) n = parsed;
  }
  if (!n || *n < 1 || *n > kMaxCount) return std::nullopt;
  return n;
}

// Every candidate in the nested object first, then every one at the top.
std::optional<std::uint64_t> lookup(const json::Object* nested, const json::Object& top,
                                    std::initializer_list<std::string_view> keys) {
  for (const json::Object* o : {nested, &top}) {
    if (o == nullptr) continue;
    for (std::string_view k : keys) {
      if (const auto* v = o->if_contains(k)) {
        // An unusable value does not end the search: with a nested hidden_size of 0 and a
        // top-level n_embd of 768, the result is 768.
        if (auto n = count_of(*v)) return n;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

cache::PrivateModelArchitecture private_architecture_from_config(std::string_view text) {
  cache::PrivateModelArchitecture a;
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return a;
  const json::Object& top = parsed->as_object();
  const json::Object* nested = nullptr;
  for (std::string_view k : {"text_config", "llm_config", "language_config"}) {
    if (const auto* v = top.if_contains(k); v && v->is_object()) {
      // The first name that holds an object wins. The pointer refers into parsed, which must stay
      // alive through the lookups.
      nested = &v->as_object();
      break;
    }
  }
  a.num_attention_heads = lookup(nested, top, {"num_attention_heads", "n_head", "num_heads"});
  a.num_key_value_heads = lookup(nested, top, {"num_key_value_heads", "num_kv_heads", "n_head_kv"});
  // Without a separate key/value count each attention head has its own, so 32 heads give 32. This
  // must follow both lookups.
  if (!a.num_key_value_heads) a.num_key_value_heads = a.num_attention_heads;
  a.max_position_embeddings = lookup(
      nested, top,
      {"max_position_embeddings", "n_positions", "max_sequence_length", "seq_length", "n_ctx"});
  a.hidden_size = lookup(nested, top, {"hidden_size", "n_embd", "d_model"});
  a.num_hidden_layers = lookup(nested, top, {"num_hidden_layers", "n_layer", "num_layers"});
  return a;
}

cache::PrivateModelArchitecture read_private_architecture(const std::filesystem::path& folder) {
  // A FIFO or a huge file planted under the name can neither hang the import nor fill memory.
  auto text = core::read_named_file(folder / "config.json", kMaxPrivateConfigBytes);
  if (!text) return {};
  return private_architecture_from_config(*text);
}

}  // namespace tarn::import
