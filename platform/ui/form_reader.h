// The reader of form descriptions: the text files beside a form's or data
// module's unit (Quendras.form) that declare its components and their
// settings, embedded in the program at build time.
//
// Syntax (one item per line; case does not matter in keywords, names or
// identifiers):
//
//   object Form1: TForm1            the root: its name and class
//     Left = 157                    integer (also -13, $FF)
//     Caption = 'Regrava pre' + 'ços'   text: quoted, '' for a quote,
//                                   #13 for a character by code, + to join
//     Smooth = True                 True / False
//     Position = poScreenCenter     an identifier (enum value, component,
//     OnClick = Button1Click        handler)
//     Font.Style = [fsBold]         a set
//     SQL.Strings = ( 'Select *' 'From PrecoCli' )   a list of lines
//     object Button1: TButton       a component, nested in the one above
//       ...
//     end
//   end
//
// Reading: the whole text is parsed first, so a syntax error creates
// nothing. Then every component is created through the class registry,
// owned by the root, named, and told the object it is nested in; then every
// property is set in the order written (so a reference may name a component
// declared further down); then Loaded() runs on each component and the root;
// then the root's published members are bound. Every error names the source
// and line: "Quendras.form, line 12: Class TButon not found".
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/rtl/component.h"

namespace ui {

struct DescribedProperty {
  std::string name;
  rtl::PropValue value;
  int line = 0;
};

struct DescribedObject {
  std::string name;
  std::string className;
  int line = 0;
  std::vector<DescribedProperty> properties;
  std::vector<DescribedObject> children;
};

// Parses a description; throws rtl::EComponentError naming `source` and the
// line of a syntax error.
DescribedObject ParseDescription(std::string_view text, const std::string& source);

// Reads a description into `root` (a form or data module whose class is
// the one the description names), as the file comment says.
void ReadDescription(rtl::TComponent& root, std::string_view text, const std::string& source);

}  // namespace ui
