// Storage of the print-job settings. Constant-initialised, so that they hold
// their start values before any code of the program runs.
#include "shared/print_settings.h"

namespace print_settings {

constinit std::string CodigoCompressao;
constinit char TipoImpressao = '\0';
constinit char DestinoImpressao = '\0';
constinit char Orientacao = '\0';
constinit int32_t LinhasPorPagina = 0;

}  // namespace print_settings
