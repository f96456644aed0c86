// A text-valued command-line option whose usage line shows an example value
// (for instance "node.properties") in place of the library's "arg"
// placeholder and its default value. The options description that holds it
// owns it (shared ownership through the library); it is built and used on
// the main thread only.
#ifndef CORVALINTHUS_PROGRAMOPTIONSARGUMENTTYPE_H_
#define CORVALINTHUS_PROGRAMOPTIONSARGUMENTTYPE_H_

#include <string>

#include <boost/program_options/value_semantic.hpp>

namespace corvalinthus {

class ProgramOptionsArgumentType : public boost::program_options::typed_value<std::string> {
 public:
  explicit ProgramOptionsArgumentType(std::string name);

  // The example text shown in the usage table.
  std::string name() const override;

 private:
  std::string myName;
  // Where the library's notify step writes the parsed value.
  std::string myValue;
};

}  // namespace corvalinthus

#endif  // CORVALINTHUS_PROGRAMOPTIONSARGUMENTTYPE_H_
