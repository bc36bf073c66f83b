// The redacted view of a manifest shown outside the node (host status, the patch reply,
// install-manifest): names of the secret references but never their values, and without
// restartPolicy, the origin, the inventory switch, the app env and the eviction policy.
#pragma once

#include <boost/json/object.hpp>

#include "manifest/manifest.hpp"

namespace tarn::manifest {

boost::json::object manifest_summary(const Manifest& m);

}  // namespace tarn::manifest
