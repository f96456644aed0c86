/*
 * describe rethrows the exception being handled to sort it by type. A core pointer yields its
 * report or message, and is deleted unless it is being kept.
 */
#include "core/lang/CaughtException.h"

#include <exception>

#include "core/lang/Throwable.h"

namespace core {
namespace lang {

namespace {

std::string describe(bool withFrames, bool keep) {
  try {
    throw;
  } catch (Throwable* t) {
    std::string text = withFrames ? t->getStacktrace() : std::string();
    // A core exception without frames falls back to its reason.
    if (text.empty()) text = t->getMessage();
    if (!keep) delete t;
    return text;
  } catch (std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

std::string CaughtException::message() { return describe(false, false); }

std::string CaughtException::report() { return describe(true, false); }

std::string CaughtException::peek() { return describe(false, true); }

}  // namespace lang
}  // namespace core
