// Object: the one polymorphic base of everything the module hands to Python.
// The handle table holds std::shared_ptr<Object> and finds the concrete kind
// with a dynamic cast, so a handle of the wrong kind is a refusal, not a
// misread.
#ifndef MIRVANTA_BASE_OBJECT_H_
#define MIRVANTA_BASE_OBJECT_H_

namespace mirvanta::base {

class Object {
 public:
  virtual ~Object() = default;

 protected:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
};

}  // namespace mirvanta::base

#endif  // MIRVANTA_BASE_OBJECT_H_
