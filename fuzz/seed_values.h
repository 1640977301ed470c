// What the fuzz seeds are made of: records of every vector kind and both set
// kinds as the project's own writers produce them, and messages of any
// schema type filled field by field, in the binary or the JSON form.
#ifndef MIRVANTA_FUZZ_SEED_VALUES_H_
#define MIRVANTA_FUZZ_SEED_VALUES_H_

#include <string>
#include <string_view>
#include <vector>

namespace mirvanta::fuzz {

enum class Form { kBinary, kJson };

// The records of a few values of every vector kind (composites nested two
// levels, composed and not), in the full and the compact form.
std::vector<std::string> VectorRecords(Form form);

// The records of uniform and weighted sets of such values, in both forms.
std::vector<std::string> SetRecords(Form form);

// Messages of the named type (one of the six exchanged messages) with every
// field set in turn, oneof members taken by turns and nesting a few levels
// deep, plus the records above where the type is a vector or set record.
std::vector<std::string> MessageSeeds(std::string_view name, Form form);

}  // namespace mirvanta::fuzz

#endif  // MIRVANTA_FUZZ_SEED_VALUES_H_
