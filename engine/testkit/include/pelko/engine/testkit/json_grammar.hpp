#pragma once

#include <string_view>

namespace pelko::engine::testkit {

// A tool call in the grammar language: {"name": STRING, "arguments": OBJECT}, with values nested
// two levels deep, as the benchmarks of constrained decoding use it.
inline constexpr std::string_view kJsonCallGrammar = R"(
root    ::= ws "{" ws "\"name\"" ws ":" ws string ws "," ws "\"arguments\"" ws ":" ws object ws "}" ws
object  ::= "{" ws ( member ( ws "," ws member )* )? ws "}"
member  ::= string ws ":" ws value
value   ::= scalar | array | inner
inner   ::= "{" ws ( string ws ":" ws scalar ( ws "," ws string ws ":" ws scalar )* )? ws "}"
array   ::= "[" ws ( scalar ( ws "," ws scalar )* )? ws "]"
scalar  ::= string | number | "true" | "false" | "null"
string  ::= "\"" ( [^"\\\x00-\x1f] | "\\" ( ["\\/bfnrt] | "u" [0-9a-fA-F]{4} ) )* "\""
number  ::= "-"? ( "0" | [1-9] [0-9]* ) ( "." [0-9]+ )? ( [eE] [-+]? [0-9]+ )?
ws      ::= [ \t\n]*
)";

}  // namespace pelko::engine::testkit
