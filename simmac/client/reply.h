// Taking the daemon's replies apart, inside a Transport::Reader.
#pragma once

#include <sdbus-c++/sdbus-c++.h>

#include <memory>
#include <stdexcept>
#include <tuple>

#include "simmac/client/transport.h"

namespace simmac::client {

// The reply's next value; throws when the reply has none left.
template <class T>
T take(sdbus::MethodReply& reply) {
  T value{};
  reply >> value;
  if (!reply) throw std::runtime_error("the answer is shorter than expected");
  return value;
}

// All the values of a reply, there once the call has succeeded.
template <class... T>
struct Answer {
  std::shared_ptr<std::tuple<T...>> values = std::make_shared<std::tuple<T...>>();
  Transport::Reader reader() const {
    return [values = values](sdbus::MethodReply& reply) {
      std::apply([&](auto&... value) { (reply >> ... >> value); }, *values);
      if (!reply) throw std::runtime_error("the answer is shorter than expected");
    };
  }
};

}  // namespace simmac::client
