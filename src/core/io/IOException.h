// I/O, network and configuration failures.
#ifndef CORE_IO_IOEXCEPTION_H_
#define CORE_IO_IOEXCEPTION_H_

#include "core/lang/Exception.h"

namespace core {
namespace io {

class IOException : public core::lang::Exception {
 public:
  IOException() {}
  explicit IOException(std::string reason) : core::lang::Exception(std::move(reason)) {}
};

}  // namespace io
}  // namespace core

#endif  // CORE_IO_IOEXCEPTION_H_
