/*
 * Splits typed image references and rewrites them into the forms needed for pulling, tagging and
 * matching. parse_image_reference is the base: it separates tag or digest and qualifies the
 * repository. The canonical functions reshape its result, familiar_repository turns a qualified
 * name back into the short one, and engine_listed_tag and reference_spellings use both directions.
 * The LAN name decoder stands apart from this chain.
 */
#include "docker/image_ref.hpp"

#include <algorithm>

#include "core/util.hpp"

namespace tarn::docker {

std::string qualify_docker_reference(std::string_view repository) {
  const std::string_view first = repository.substr(0, repository.find('/'));
  // The ":" test catches a registry with a port but no dot, such as "host:5000/app". The tag must
  // be cut off beforehand: "ubuntu:22.04" passed whole would count as a registry and come back
  // unqualified.
  if (first.find_first_of(".:") != std::string_view::npos || first == "localhost") {
    return std::string(repository);
  }
  const std::string_view middle =
      repository.find('/') != std::string_view::npos ? "/" : "/library/";
  std::string out;
  out.reserve(DOCKER_HUB_DOMAIN.size() + middle.size() + repository.size());
  out.append(DOCKER_HUB_DOMAIN).append(middle).append(repository);
  return out;
}

ImageReference parse_image_reference(std::string_view text) {
  // The digest is looked for first because "sha256:…" holds a colon itself, which the tag search
  // below would cut at.
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    std::string_view name = text.substr(0, at);
    const auto colon = name.rfind(':');
    const auto slash = name.rfind('/');
    const std::size_t last_slash = slash == std::string_view::npos ? 0 : slash;
    // A tag written before the digest is dropped.
    if (colon != std::string_view::npos && colon > last_slash) name = name.substr(0, colon);
    return {qualify_docker_reference(name), std::string(text.substr(at + 1)), true};
  }
  const auto colon = text.rfind(':');
  const auto slash = text.rfind('/');
  // A colon left of the last slash is a port: "host:5000/app" has them at 4 and 9, so the tag
  // becomes "latest", while "host:5000/app:1" is cut at 13.
  if (colon == std::string_view::npos || (slash != std::string_view::npos && slash > colon)) {
    return {qualify_docker_reference(text), "latest", false};
  }
  return {qualify_docker_reference(text.substr(0, colon)), std::string(text.substr(colon + 1)),
          false};
}

std::pair<std::string, std::string> canonical_image_reference(std::string_view text) {
  ImageReference r = parse_image_reference(text);
  if (r.is_digest) return {r.repository + "@" + r.reference, ""};
  return {std::move(r.repository), std::move(r.reference)};
}

std::pair<std::string, std::string> canonical_image_tag(std::string_view reference) {
  ImageReference parsed = parse_image_reference(reference);
  if (!parsed.is_digest) return {std::move(parsed.repository), std::move(parsed.reference)};
  // Parsing dropped the tag of a digest reference, so it is read again from the original text:
  // "acme/app:1@sha256:ab" gives "1".
  const std::string_view named = reference.substr(0, reference.find('@'));
  const auto colon = named.rfind(':');
  const auto slash = named.rfind('/');
  if (colon != std::string_view::npos && (slash == std::string_view::npos || colon > slash)) {
    return {std::move(parsed.repository), std::string(named.substr(colon + 1))};
  }
  return {std::move(parsed.repository), std::string(kDigestTag)};
}

std::string familiar_repository(std::string_view qualified) {
  for (std::string_view domain : {"docker.io/", "index.docker.io/"}) {
    if (!qualified.starts_with(domain)) continue;
    std::string_view rest = qualified.substr(domain.size());
    constexpr std::string_view kLibrary = "library/";
    // Only a single component after "library/" loses the prefix; "docker.io/library/a/b" stays
    // "library/a/b".
    if (rest.starts_with(kLibrary) && rest.find('/', kLibrary.size()) == std::string_view::npos) {
      rest.remove_prefix(kLibrary.size());
    }
    return std::string(rest);
  }
  return std::string(qualified);
}

std::string engine_listed_tag(std::string_view reference) {
  auto [repository, tag] = canonical_image_tag(reference);
  return familiar_repository(repository) + ":" + tag;
}

std::vector<std::string> reference_spellings(std::string_view listed) {
  const ImageReference parsed = parse_image_reference(listed);
  std::vector<std::string> repositories{parsed.repository, familiar_repository(parsed.repository)};
  constexpr std::string_view kHubLibrary = "docker.io/library/";
  if (parsed.repository.starts_with(kHubLibrary)) {
    repositories.push_back("library/" + parsed.repository.substr(kHubLibrary.size()));
  }
  std::vector<std::string> out{std::string(listed)};
  // The repository forms can coincide, as for other registries, so repeats are filtered here.
  // "ubuntu:latest" ends with six spellings.
  const auto add = [&out](std::string s) {
    if (std::ranges::find(out, s) == out.end()) out.push_back(std::move(s));
  };
  const char separator = parsed.is_digest ? '@' : ':';
  for (const std::string& repository : repositories) {
    add(repository + separator + parsed.reference);
    // A reference without a tag means "latest", so the bare repository names the same image for
    // that tag alone.
    if (!parsed.is_digest && parsed.reference == "latest") add(repository);
  }
  return out;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> decode_lan_repository(std::string_view name) {
  if (!name.starts_with(kLanRepositoryPrefix)) return std::nullopt;
  const std::string_view hex = name.substr(kLanRepositoryPrefix.size());
  // The even length keeps hex[i + 1] in range below; 510 digits are 255 bytes.
  if (hex.size() < 2 || hex.size() > 510 || hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]);
    const int lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "6d" gives 6 * 16 + 13 = 109, the letter "m".
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  // Checked on the whole result, since one character may span several hex pairs.
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

}  // namespace tarn::docker
