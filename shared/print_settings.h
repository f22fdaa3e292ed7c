// The settings of a print job, chosen in the print-type dialog: pitch code,
// print mode, destination, page orientation and lines per page. Plain
// process-wide variables; a character setting of NUL and a number of 0 mean
// that nothing has been chosen yet. They are never stored.
#pragma once

#include <cstdint>
#include <string>

namespace print_settings {

// The printer's pitch code, one control character: "\x0F" compressed, "\x12" normal.
extern std::string CodigoCompressao;
// Print mode: 'T' text, 'G' graphic.
extern char TipoImpressao;
// Destination: 'I' printer, 'V' preview.
extern char DestinoImpressao;
// Page orientation: 'R' portrait, 'P' landscape.
extern char Orientacao;
// Lines per page; 0 until one is chosen.
extern int32_t LinhasPorPagina;

}  // namespace print_settings
