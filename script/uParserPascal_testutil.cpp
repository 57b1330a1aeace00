/*
 * Compiles script source into a fresh machine for the tests and prints one function's instructions
 * as text in two ways: from the code held in memory (Listing), and from the text a python reader
 * prints after reading the machine's written image (PythonListings). Both paths end in Line, so
 * the two listings share one format and can be compared string for string. In that format globals,
 * parameters and called functions appear by name when their operand indexes one, and constants use
 * the same wording for doubles, text and Unassigned. PythonListings runs python once for all
 * machines and hands each function's section to ParsePythonSection.
 */
#include "uParserPascal_testutil.h"

#include <charconv>
#include <sstream>
#include <vector>

#include "TestSupport_testutil.h"
#include "Stream.h"

namespace {

// The opcodes whose operand is printed; any other opcode except PUSHC prints as its index and name
// alone.
bool HasOperand(const std::string& op) {
  return op == "PUSHGV" || op == "PUSHPV" || op == "POPGV" || op == "POPPV" || op == "PUSHFNR" || op == "CALL" ||
         op == "JMP" || op == "JMPS";
}

// std::to_chars gives the shortest text that reads back to the same double. A result with no
// point, exponent or letter of inf/nan gets ".0", so 1 prints as "1.0", while 0.5 stays "0.5" and
// 1e+20 stays as it is.
std::string DoubleText(double d) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (s.find_first_of(".eni") == std::string::npos) s += ".0";
  return s;
}

// One line from opcode, operand and the constant's text.
std::string Line(TVMSandbox& vm, TFunction* fn, int index, const std::string& op, int32_t operand,
                 const std::string& constant) {
  std::string s = std::to_string(index) + " " + op;
  if (op == "PUSHC") return s + " " + constant;
  if (!HasOperand(op)) return s;
  std::string arg = std::to_string(operand);
  // A name replaces the number only when the operand is a valid index into the matching table. A
  // negative or out-of-range operand stays numeric, and so does every JMP/JMPS target, as in "3
  // JMPS 6".
  if ((op == "PUSHGV" || op == "POPGV") && operand >= 0 && operand < vm.Globals.ItemCount())
    arg = vm.Globals.Item(operand)->Name;
  else if ((op == "PUSHPV" || op == "POPPV") && operand >= 0 && operand < fn->Params.ItemCount())
    arg = fn->Params.Item(operand)->Name;
  else if ((op == "CALL" || op == "PUSHFNR") && operand >= 0 && operand < vm.Functions.Count())
    arg = vm.Functions.Item(operand)->Name;
  return s + " " + arg;
}

// Empty prints as "Unassigned", a double through DoubleText, text in single quotes, and any other
// type as its type name with the value in parentheses.
std::string ConstText(const Variant& v) {
  if (v.IsEmpty()) return "Unassigned";
  if (v.VarType() == varDouble) return DoubleText(v.AsDouble());
  if (v.IsText()) return "'" + v.AsString() + "'";
  return VarTypeName(v.VarType()) + "(" + v.AsString() + ")";
}

// Python's "Double(1.0)" and "String('ab')" in the listing's own words.
std::string PythonConst(const std::string& c) {
  if (c == "Empty") return "Unassigned";
  // Offset 7 and size-8 strip "Double(" and ")": "Double(1.0)" gives "1.0", which is reparsed so
  // both listings format doubles alike. Offset 8 and size-10 strip "String('" and "')", so
  // "String('ab')" gives 'ab'. Any other text passes through unchanged.
  if (c.rfind("Double(", 0) == 0) return DoubleText(std::stod(c.substr(7, c.size() - 8)));
  if (c.rfind("String(", 0) == 0) return "'" + c.substr(8, c.size() - 10) + "'";
  return c;
}

}  // namespace

TCompiled CompileScript(const std::string& source) {
  TCompiled c;
  // The result owns the machine, so the machine outlives the local parser and Listing can read its
  // functions after the parse.
  c.Machine = std::make_unique<TVMSandbox>();
  TPascalParser parser;
  parser.Machine = c.Machine.get();
  TMemoryStream s(source);
  parser.ParseTimed(s);
  c.Code = parser.ErrorCode;
  c.Token = parser.ErrorToken;
  c.Pos = parser.ErrorPos;
  c.Line = parser.ErrorLine;
  c.FaultPos = parser.FaultPos;
  c.FaultLine = parser.FaultLine;
  return c;
}

std::string Listing(TVMSandbox& vm, const std::string& name) {
  TFunction* fn = nullptr;
  if (vm.Functions.FindFunction(name, fn) != S_OK) return "no function " + name;
  std::string out;
  int i = 0;
  // Indexes count from 0 in code order; lines are joined by "\n" with no trailing newline.
  for (TInstruction* in : fn->Code()) {
    if (!out.empty()) out += "\n";
    out += Line(vm, fn, i++, OpcodeName(in->Opcode), in->Operand, ConstText(in->Constant));
  }
  return out;
}

namespace {

// The instructions of function Name in one image's python listing.
std::string ParsePythonSection(TVMSandbox& vm, const std::string& name, const std::string& text) {
  TFunction* fn = nullptr;
  if (vm.Functions.FindFunction(name, fn) != S_OK) return "no function " + name;
  std::istringstream lines(text);
  std::string line, out;
  bool inside = false;
  while (std::getline(lines, line)) {
    // A function's section starts at the line that begins with two spaces and its quoted name;
    // every line before that is skipped.
    const std::string head = "  function '" + name + "'";
    if (line.rfind(head, 0) == 0) {
      inside = true;
      continue;
    }
    if (!inside) continue;
    // The parameters heading ends the instruction lines; the instructions heading itself is
    // skipped.
    if (line.rfind("    parameters", 0) == 0) break;
    if (line.rfind("    instructions", 0) == 0) continue;
    // "      3 JMPS 6 line=4 const=Empty"
    std::istringstream f(line);
    int index = 0;
    std::string op, lineField, constField;
    int32_t operand = 0;
    // For "3 JMPS 6 line=4 const=Empty" this reads 3, JMPS, 6 and "line=4", and leaves "
    // const=Empty" for getline, so c becomes "Empty". The line number is read but not used.
    f >> index >> op >> operand >> lineField;
    std::getline(f, constField);
    const size_t eq = constField.find("const=");
    const std::string c = eq == std::string::npos ? constField : constField.substr(eq + 6);
    if (!out.empty()) out += "\n";
    out += Line(vm, fn, index, op, operand, PythonConst(c));
  }
  // When the function's header never appears, the whole python output is returned, so a failing
  // test shows what python printed.
  if (!inside) return "python: " + text;
  return out;
}

}  // namespace

std::vector<std::string> PythonListings(const std::vector<TListed>& items) {
  // Each machine's image goes to image<i>.vmp in one temporary directory, and all paths go to a
  // single python run with stderr merged into the output.
  TTempDir dir;
  std::string args;
  std::vector<std::string> paths;
  for (size_t i = 0; i < items.size(); ++i) {
    TMemoryStream image;
    items[i].Machine->WriteImage(image, false);
    paths.push_back(dir.Write("image" + std::to_string(i) + ".vmp", image.Bytes()));
    args += " '" + paths.back() + "'";
  }
  // Two files at least, so that every listing follows its "== path" line.
  const std::string extra = items.size() == 1 ? " '" + paths[0] + "'" : "";
  const std::string text =
      ShellOutput("python3 '" + std::string(TF_TEST_SOURCE_DIR) + "/testdata/vmp_listing.py'" + args + extra + " 2>&1");
  std::vector<std::string> out;
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string head = "== " + paths[i] + "\n";
    const size_t at = text.find(head);
    if (at == std::string::npos) {
      out.push_back("python: " + text);
      continue;
    }
    const size_t from = at + head.size();
    // A section runs from just after its "== path" line to the next "\n== " or to the end of the
    // output. A path with no header line yields "python: " plus the whole output.
    const size_t to = text.find("\n== ", from);
    out.push_back(ParsePythonSection(*items[i].Machine, items[i].Function,
                                     text.substr(from, to == std::string::npos ? std::string::npos : to - from)));
  }
  return out;
}
