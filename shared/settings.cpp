// Storage of the general settings. Constant-initialised, so that they hold
// their start values before any code of the program runs.
#include "shared/settings.h"

namespace settings {

constinit std::string NomeImpressora;
constinit std::string PortaImpressora;
constinit std::string MetodoArredonda;
constinit int32_t NumCopias = 0;

}  // namespace settings
