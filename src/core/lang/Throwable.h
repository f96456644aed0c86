// Root of the exception family. Failures are thrown as heap-allocated
// objects of this family (throw new ...) and caught by pointer; the catch
// site that finally handles one owns it and deletes it.
#ifndef CORE_LANG_THROWABLE_H_
#define CORE_LANG_THROWABLE_H_

#include <string>

namespace core {
namespace lang {

class Throwable {
 public:
  // Virtual slots in this order: plug-ins built against these headers call
  // through the same table layout.
  // A copy of the reason text.
  virtual std::string getMessage() = 0;
  // A copy of the full report: type name, reason and the frames of the
  // thread that created the exception.
  virtual std::string getStacktrace() = 0;
  virtual ~Throwable() {}
};

}  // namespace lang
}  // namespace core

#endif  // CORE_LANG_THROWABLE_H_
