// Parts of the service that belong to the layers above core. The service holds
// them, but only the layer that makes a part knows its type, so the part carries
// the way to free it: core can then hold and free it without including that layer.
#pragma once

#include <memory>
#include <utility>

template <class T>
struct PartDeleter {
  void (*free)(T *) = nullptr;
  void operator()(T *p) const { free(p); }
};

template <class T>
using Part = std::unique_ptr<T, PartDeleter<T>>;

// Takes over p; call where T is a complete type.
template <class T>
Part<T> part_own(std::unique_ptr<T> p) {
  return Part<T>(p.release(), PartDeleter<T>{[](T *q) { delete q; }});
}

template <class T, class... Args>
Part<T> make_part(Args &&...args) {
  return part_own(std::make_unique<T>(std::forward<Args>(args)...));
}
