/*
 * Keeps the registry behind a function-local static, so concurrent first calls construct only one.
 */
#include "net/registry.h"

namespace zv::net {

TransportRegistry& registry() {
  static TransportRegistry* r = new TransportRegistry();
  return *r;
}

}  // namespace zv::net
