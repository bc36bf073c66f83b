/*
 * Wraps the engine's image endpoints and keeps the on-disk markers of image use. For the report,
 * collect_local_images fetches the listing, local_images_from_listing flattens it to one entry per
 * tag, and images_event_payload turns that into JSON. pull_image qualifies the reference, adds the
 * optional log-in header and follows the progress stream until it ends or fails. The marker
 * functions share one path rule, so a reader can find a marker from the image's name alone.
 */
#include "docker/images.hpp"

#include <system_error>

#include "core/compiler.hpp"
#include "core/fs.hpp"
#include "core/util.hpp"
#include "docker/image_ref.hpp"

namespace tarn::docker {
namespace {

// The view points into the object's own string, so the object must outlive it. A missing or
// non-string member reads as empty.
std::string_view string_member(const json::Object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return (v && v->is_string()) ? std::string_view(v->get_string()) : std::string_view();
}

// The digest of the first repository digest that belongs to the tag's repository (the tag
// cut at its last ":", which keeps a registry port inside the repository).
std::optional<std::string> manifest_digest_for(std::string_view tag, const json::Object& image) {
  const auto colon = tag.rfind(':');
  const std::string_view repo = colon == std::string_view::npos ? tag : tag.substr(0, colon);
  const auto* digests = image.if_contains("RepoDigests");
  if (!digests || !digests->is_array()) return std::nullopt;
  for (const auto& d : digests->get_array()) {
    if (!d.is_string()) continue;
    std::string_view entry = d.get_string();
    // The "@" right after the repository keeps "acme/app" from matching "acme/app2@sha256:…". The
    // size test comes first so that the index stays in range.
    if (entry.size() > repo.size() && entry.starts_with(repo) && entry[repo.size()] == '@') {
      return std::string(entry.substr(entry.find('@') + 1));
    }
  }
  return std::nullopt;
}

std::uint64_t image_size(const json::Object& image) {
  auto* v = image.if_contains("Size");
  if (!v) return 0;
  // The signed read comes first so that a negative size becomes 0 instead of wrapping to a huge
  // unsigned number. The unsigned read is tried only when the signed one yields nothing.
  if (auto n = json::as_i64(*v)) return *n < 0 ? 0 : static_cast<std::uint64_t>(*n);
  if (auto n = json::as_u64(*v)) return *n;
  return 0;
}

}  // namespace

bool is_real_image_tag(std::string_view tag) {
  return tag != "<none>:<none>";
}

LocalImagesReport local_images_from_listing(const json::Value& listing) {
  LocalImagesReport report;
  if (!listing.is_array()) return report;
  for (const auto& item : listing.get_array()) {
    if (!item.is_object()) continue;
    const auto& image = item.get_object();
    const auto* tags = image.if_contains("RepoTags");
    if (!tags || !tags->is_array()) continue;
    for (const auto& t : tags->get_array()) {
      if (!t.is_string() || !is_real_image_tag(t.get_string())) continue;
      // Tested after the filter and before the insert: exactly 256 real tags leave the report
      // complete, the next real one marks it truncated, and placeholders after the 256th do not.
      if (report.images.size() == kMaxReportedImages) {
        report.truncated = true;
        return report;
      }
      std::string_view tag = t.get_string();
      // An image with several tags yields several entries with the same id and size, so adding up
      // the sizes counts it more than once.
      report.images.push_back({std::string(tag), std::string(string_member(image, "Id")),
                               manifest_digest_for(tag, image), image_size(image)});
    }
  }
  return report;
}

json::Value images_event_payload(std::string_view node_id, const LocalImagesReport& report) {
  json::Array images;
  for (const auto& i : report.images) {
    json::Object e;
    e.emplace("ref", i.ref);
    e.emplace("imageId", i.image_id);
    if (i.manifest_digest) e.emplace("manifestDigest", *i.manifest_digest);
    e.emplace("sizeBytes", i.size_bytes);
    images.push_back(std::move(e));
  }
  json::Object o;
  o.emplace("nodeId", node_id);
  o.emplace("images", std::move(images));
  if (report.truncated) o.emplace("truncated", true);
  return o;
}

// The client is held by reference across the suspension, so the caller must keep it alive until
// the awaitable completes. The same holds for the other coroutines here.
rt::Awaitable<std::optional<LocalImagesReport>> collect_local_images(const DockerClient& client) {
  auto listing = co_await client.list_images();
  if (!listing) co_return std::nullopt;
  co_return local_images_from_listing(*listing);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, std::string>> pull_image(
    const DockerClient& client, std::string reference,
    std::optional<RegistryCredentials> credentials, PullEventFn on_event) {
  // A bare "ubuntu" goes out as "docker.io/library/ubuntu" with the tag "latest"; the engine takes
  // a name with neither tag nor digest as a request for all its tags.
  auto [from_image, tag] = canonical_image_reference(reference);
  // A pull is a stream: only its start is bounded by the client's request limit.
  Query query{{"fromImage", std::move(from_image)}, {"tag", std::move(tag)}};
  Headers headers;
  if (credentials) headers.emplace_back("X-Registry-Auth", registry_auth_value(*credentials));
  auto stream = co_await client.open_json_lines(Method::Post, "/images/create", std::move(query),
                                                std::move(headers));
  if (!stream) co_return std::unexpected(std::move(stream.error().text));
  for (;;) {
    auto item = co_await stream->next();
    if (!item) co_return std::unexpected(std::move(item.error().text));
    // An empty item is the end of the stream, and reaching it without an error item is what counts
    // as success.
    if (!*item) co_return std::expected<void, std::string>{};
    // The callback runs before the error test, so it also sees the item that ends the pull with a
    // failure.
    if (on_event) on_event(**item);
    // The engine can fail after it has begun streaming, so a good start proves nothing and each
    // item has to be checked.
    if (auto error = stream_item_error(**item)) co_return std::unexpected(std::move(*error));
  }
}

// The reference is taken by value so that it lives in the coroutine frame; a view of a caller's
// temporary could dangle after the first suspension.
rt::Awaitable<DockerResult<json::Value>> inspect_image(const DockerClient& client,
                                                       std::string reference) {
  co_return co_await client.get_json(image_path(reference, "json"));
}

rt::Awaitable<DockerResult<void>> tag_image(const DockerClient& client, std::string source,
                                            std::string repo, std::string tag) {
  Query query{{"repo", std::move(repo)}, {"tag", std::move(tag)}};
  auto done = co_await client.send(Method::Post, image_path(source, "tag"), std::move(query));
  // The answer's body is dropped, while an error is passed on whole, not cut down to its text as
  // in pull_image.
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return DockerResult<void>{};
}

rt::Awaitable<DockerResult<void>> remove_image(const DockerClient& client, std::string reference) {
  auto done = co_await client.send(Method::Delete, image_path(reference));
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return DockerResult<void>{};
}
TARN_ASIO_FRAME_WARNING_ON

std::filesystem::path image_use_marker_path(const std::filesystem::path& base,
                                            std::string_view name) {
  // Hashing turns a name with "/" and ":" into one flat file name.
  return base / "image-use" / core::fnv1a_hex(name);
}

namespace {
// Rewriting the file at each use is what renews its modification time. The name is stored inside
// because the hash cannot be turned back into it.
void write_use_marker(const std::filesystem::path& base, std::string_view name) {
  const auto marker = image_use_marker_path(base, name);
  std::error_code ec;
  // With the error_code overload a directory that cannot be created is reported, not thrown; one
  // that already exists is no error.
  std::filesystem::create_directories(marker.parent_path(), ec);
  if (ec) return;
  (void)core::atomic_write(marker, name);
}
}  // namespace

void mark_image_used(const std::filesystem::path& base, std::string_view reference) {
  write_use_marker(base, reference);
  // The sweep finds the image by what the engine lists, which is rarely the reference as
  // written ("docker.io/acme/app:1" is listed as "acme/app:1").
  const std::string listed = engine_listed_tag(reference);
  // A reference already in the listed form, such as "acme/app:1", maps to the same file, so a
  // second write would add nothing.
  if (listed != reference) write_use_marker(base, listed);
}

void mark_image_id_used(const std::filesystem::path& base, std::string_view image_id) {
  write_use_marker(base, image_id);
}

std::string registry_auth_value(const RegistryCredentials& credentials) {
  json::Object o;
  o.emplace("username", credentials.username);
  o.emplace("password", credentials.password);
  const std::string text = json::write(o);
  // The engine decodes it with Go's padded URL-safe alphabet.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  // A plain char may be negative for bytes from 0x80 up; widened without this cast it would set
  // the high bits of n and spoil the neighbouring characters.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Three bytes make 24 bits, read as four 6-bit indexes: the bytes 7B 22 75 give 30, 50, 9, 53,
  // which is "eyJ1".
  for (; i + 3 <= text.size(); i += 3) {
    const unsigned n = (unsigned(byte(i)) << 16) | (unsigned(byte(i + 1)) << 8) | byte(i + 2);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One byte left gives two characters and "==", two give three and "=". A lone 7D gives the
  // indexes 31 and 16, so "fQ==".
  if (const std::size_t rest = text.size() - i; rest > 0) {
    unsigned n = unsigned(byte(i)) << 16;
    if (rest == 2) n |= unsigned(byte(i + 1)) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

}  // namespace tarn::docker
