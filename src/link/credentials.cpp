#include "link/credentials.hpp"

namespace tarn::link {

// Never destroyed: a task parked on one at exit holds runtime objects that are gone by the
// time static destructors run.
rt::Notify& credentials_changed() {
  static auto* n = new rt::Notify;
  return *n;
}

rt::Notify& model_transfer_token_changed() {
  static auto* n = new rt::Notify;
  return *n;
}

}  // namespace tarn::link
