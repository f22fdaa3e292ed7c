// The general settings of the shared library: the printer chosen in the
// print-type dialog, the rounding method, the number of copies. Plain
// process-wide variables, read and assigned directly by the dialogs and the
// rounding routine; they start empty or zero in every run and are never
// stored.
#pragma once

#include <cstdint>
#include <string>

namespace settings {

// The text of the printer entry chosen in the print-type dialog.
extern std::string NomeImpressora;
// The printer port that goes with the chosen entry.
extern std::string PortaImpressora;
// The rounding method of Arredonda: "ABNT 5891" selects that tie rule, any
// other text (the empty one too) the default rule.
extern std::string MetodoArredonda;
// The number of copies set in the copies dialog.
extern int32_t NumCopias;

}  // namespace settings
