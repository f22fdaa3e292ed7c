// The shared settings as a program finds them when it starts. Nothing in
// this test program assigns them, so every case sees the start values.
#include <gtest/gtest.h>

#include "shared/helpers.h"
#include "shared/print_settings.h"
#include "shared/settings.h"

namespace {

TEST(SharedSettings, StartEmptyNulOrZero) {
  EXPECT_EQ(settings::NomeImpressora, "");
  EXPECT_EQ(settings::PortaImpressora, "");
  EXPECT_EQ(settings::MetodoArredonda, "");
  EXPECT_EQ(settings::NumCopias, 0);

  EXPECT_EQ(print_settings::CodigoCompressao, "");
  EXPECT_EQ(print_settings::TipoImpressao, '\0');
  EXPECT_EQ(print_settings::DestinoImpressao, '\0');
  EXPECT_EQ(print_settings::Orientacao, '\0');
  EXPECT_EQ(print_settings::LinhasPorPagina, 0);
}

TEST(SharedSettings, AJustStartedProgramRoundsByTheDefaultRule) {
  // Ties that the two rules settle differently.
  EXPECT_EQ(Arredonda(2, 2.345), 2.35);
  EXPECT_EQ(Arredonda(2, 0.125), 0.13);
  EXPECT_EQ(Arredonda(0, 2.5), 3.0);
}

}  // namespace
