#include "link/credentials.hpp"

namespace tarn::link {

rt::Notify& credentials_changed() {
  static rt::Notify n;
  return n;
}

rt::Notify& model_transfer_token_changed() {
  static rt::Notify n;
  return n;
}

}  // namespace tarn::link
