// protoc-gen-pemvo: a protoc plugin that turns our .proto files into plain C++
// structs with hand-tuned wire code (see libs/rd-proto/include/rd_proto/wire.h
// for the run time it targets).
//
// Output for <name>.proto:
//   <name>.pemvo.h          enums and message structs
//   <name>.pemvo.<i>.cpp    merge_from / compute_size / write_to and the oneof
//                           special members, split into `parts` files so that
//                           a large schema compiles in parallel
// With the parameter `oracle=<namespace of protoc's own C++ classes>` it also
// writes <name>.oracle.h/.cpp: test-only conversions to and from those
// classes, a random filler and a value comparison.
//
// Parameters (comma separated key=value): parts, namespace, include_prefix,
// oracle, oracle_include.

#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::OneofDescriptor;
using google::protobuf::compiler::GeneratorContext;

const std::set<std::string>& cpp_keywords() {
  static const std::set<std::string> k = {
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // names the generated members use themselves
      "unknown_fields", "cached_size", "merge_from", "compute_size", "write_to", "p", "n",
      "later", "long_runs"};
  return k;
}

// "RegisterPeer" -> "register_peer"; snake_case names stay as they are.
std::string snake(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (std::isupper(static_cast<unsigned char>(c))) {
      if (i > 0 && (std::islower(static_cast<unsigned char>(s[i - 1])) ||
                    std::isdigit(static_cast<unsigned char>(s[i - 1]))))
        out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// "video_frame" -> "VideoFrame"
std::string camel(const std::string& s) {
  std::string out;
  bool up = true;
  for (char c : snake(s)) {
    if (c == '_') {
      up = true;
      continue;
    }
    out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    up = false;
  }
  return out;
}

std::string upper_snake(const std::string& s) {
  std::string out = snake(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string member_name(const FieldDescriptor* f) {
  std::string n = snake(f->name());
  if (cpp_keywords().count(n)) n += '_';
  return n;
}

std::string oneof_name(const OneofDescriptor* o) {
  std::string n = snake(o->name());
  if (cpp_keywords().count(n)) n += '_';
  return n;
}

// Local type name: nested names joined with '_'.
std::string type_name(const std::string& full_name, const std::string& package) {
  std::string n = full_name;
  if (!package.empty() && n.compare(0, package.size() + 1, package + ".") == 0)
    n = n.substr(package.size() + 1);
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
}

std::string enumerator_name(const EnumDescriptor* e, const std::string& value) {
  std::string prefix = upper_snake(e->name()) + "_";
  std::string v = value;
  if (v.size() > prefix.size() && v.compare(0, prefix.size(), prefix) == 0) v = v.substr(prefix.size());
  return "k" + camel(lower(v));
}

// The varint bytes of a tag, as C++ statements writing them through `p`.
std::string tag_bytes(uint32_t tag) {
  std::ostringstream o;
  uint32_t v = tag;
  o << std::hex;
  while (v >= 0x80) {
    o << "*p++ = 0x" << ((v & 0x7F) | 0x80) << "; ";
    v >>= 7;
  }
  o << "*p++ = 0x" << v << ";";
  return o.str();
}
size_t tag_size(uint32_t tag) {
  size_t n = 1;
  while (tag >= 0x80) {
    tag >>= 7;
    ++n;
  }
  return n;
}

int wire_type_of(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
    case FieldDescriptor::TYPE_DOUBLE:
      return 1;
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_FLOAT:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    default:
      return 0;
  }
}

// Name of the wire.h helper family for a scalar field ("int32", "sint64", ...).
std::string scalar_kind(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: return "int32";
    case FieldDescriptor::TYPE_INT64: return "int64";
    case FieldDescriptor::TYPE_UINT32: return "uint32";
    case FieldDescriptor::TYPE_UINT64: return "uint64";
    case FieldDescriptor::TYPE_SINT32: return "sint32";
    case FieldDescriptor::TYPE_SINT64: return "sint64";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_ENUM: return "int32";
    case FieldDescriptor::TYPE_FIXED32: return "fixed32";
    case FieldDescriptor::TYPE_FIXED64: return "fixed64";
    case FieldDescriptor::TYPE_SFIXED32: return "sfixed32";
    case FieldDescriptor::TYPE_SFIXED64: return "sfixed64";
    case FieldDescriptor::TYPE_FLOAT: return "float";
    case FieldDescriptor::TYPE_DOUBLE: return "double";
    default: return "";
  }
}

// The C++ type that the wire.h reader/writer of the kind works on.
std::string raw_type(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_ENUM:
      return "int32_t";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64:
      return "int64_t";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
      return "uint32_t";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64:
      return "uint64_t";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_FLOAT: return "float";
    case FieldDescriptor::TYPE_DOUBLE: return "double";
    default: return "";
  }
}

bool is_scalar(const FieldDescriptor* f) { return !scalar_kind(f).empty(); }
bool is_enum(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_ENUM; }
bool is_string(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_STRING; }
bool is_bytes(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_BYTES; }
bool is_message(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_MESSAGE; }
bool in_oneof(const FieldDescriptor* f) { return f->real_containing_oneof() != nullptr; }

struct Gen {
  const FileDescriptor* file;
  std::string package;
  std::string ns = "pemvo::rd_proto";
  std::string include_prefix = "rd_proto";
  std::string oracle_ns;        // namespace of protoc's own C++ classes (tests only)
  std::string oracle_include;   // header of those classes
  int parts = 1;
  std::string base;             // file name without .proto
  std::vector<const Descriptor*> messages;  // dependency order
  std::vector<const EnumDescriptor*> enums;

  std::string msg_type(const Descriptor* d) const { return type_name(d->full_name(), package); }
  std::string enum_type(const EnumDescriptor* e) const { return type_name(e->full_name(), package); }

  // C++ type of one element of the field.
  std::string elem_type(const FieldDescriptor* f) const {
    if (is_enum(f)) return enum_type(f->enum_type());
    if (is_scalar(f)) return raw_type(f);
    if (is_string(f)) return "std::string";
    if (is_bytes(f)) return "::pemvo::rd_proto::Bytes";
    return msg_type(f->message_type());
  }
  std::string field_type(const FieldDescriptor* f) const {
    if (f->is_repeated()) return "std::vector<" + elem_type(f) + ">";
    if (is_message(f)) return "::pemvo::rd_proto::Boxed<" + elem_type(f) + ">";
    return elem_type(f);
  }
  // An expression of the raw wire value of scalar `v`.
  std::string raw_value(const FieldDescriptor* f, const std::string& v) const {
    if (is_enum(f)) return "static_cast<int32_t>(" + v + ")";
    return v;
  }
  std::string not_default(const FieldDescriptor* f, const std::string& v) const {
    if (is_enum(f)) return "static_cast<int32_t>(" + v + ") != 0";
    if (f->type() == FieldDescriptor::TYPE_BOOL) return v;
    if (is_scalar(f)) return v + " != 0";  // -0.0 compares equal to 0 and is not written
    return "!" + v + ".empty()";
  }

  bool collect(std::string* error) {
    for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
    std::vector<const Descriptor*> all;
    std::function<void(const Descriptor*)> add = [&](const Descriptor* d) {
      all.push_back(d);
      for (int i = 0; i < d->nested_type_count(); ++i) add(d->nested_type(i));
      for (int i = 0; i < d->enum_type_count(); ++i) enums.push_back(d->enum_type(i));
    };
    for (int i = 0; i < file->message_type_count(); ++i) add(file->message_type(i));
    // Depth-first order so that every message type a struct holds is
    // complete before it (there are no cycles in our schemas).
    std::map<const Descriptor*, int> state;
    std::function<bool(const Descriptor*)> visit = [&](const Descriptor* d) {
      if (state[d] == 2) return true;
      if (state[d] == 1) {
        *error = "message cycle through " + d->full_name();
        return false;
      }
      state[d] = 1;
      for (int i = 0; i < d->field_count(); ++i) {
        const FieldDescriptor* f = d->field(i);
        if (f->type() == FieldDescriptor::TYPE_GROUP) {
          *error = "groups are not supported: " + f->full_name();
          return false;
        }
        if (is_message(f)) {
          if (f->message_type()->file() != file) {
            *error = "messages from other files are not supported: " + f->full_name();
            return false;
          }
          if (f->message_type() != d && !visit(f->message_type())) return false;
        }
        if (is_enum(f) && f->enum_type()->file() != file) {
          *error = "enums from other files are not supported: " + f->full_name();
          return false;
        }
      }
      state[d] = 2;
      messages.push_back(d);
      return true;
    };
    for (const Descriptor* d : all)
      if (!visit(d)) return false;
    return true;
  }

  // ------------------------------------------------------------ header

  std::string header() const {
    std::ostringstream o;
    o << "// Generated by protoc-gen-pemvo from " << file->name() << ". Do not edit.\n"
      << "#pragma once\n\n#include <cstdint>\n#include <optional>\n#include <string>\n"
      << "#include <vector>\n\n#include \"rd_proto/wire.h\"\n\nnamespace " << ns << " {\n\n";
    for (const EnumDescriptor* e : enums) {
      o << "enum class " << enum_type(e) << " : int32_t {\n";
      for (int i = 0; i < e->value_count(); ++i)
        o << "  " << enumerator_name(e, e->value(i)->name()) << " = " << e->value(i)->number()
          << ",\n";
      o << "};\n\n";
    }
    for (const Descriptor* d : messages) o << "class " << msg_type(d) << ";\n";
    o << "\n";
    for (const Descriptor* d : messages) header_message(o, d);
    o << "}  // namespace " << ns << "\n";
    return o.str();
  }

  static bool has_oneof(const Descriptor* d) { return d->real_oneof_decl_count() > 0; }

  void header_message(std::ostringstream& o, const Descriptor* d) const {
    std::string t = msg_type(d);
    o << "class " << t << " {\n public:\n";
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (in_oneof(f)) continue;
      std::string init;
      if (!f->is_repeated() && (is_scalar(f)))
        init = is_enum(f) ? "{}" : (f->type() == FieldDescriptor::TYPE_BOOL ? " = false" : " = 0");
      o << "  " << field_type(f) << " " << member_name(f) << init << ";  // " << f->number()
        << "\n";
    }
    o << "  // Fields that arrived with numbers (or wire types) this message does not\n"
      << "  // declare; written back after the declared fields.\n"
      << "  ::pemvo::rd_proto::Boxed<::pemvo::rd_proto::UnknownFields> unknown_fields;\n"
      << "  // Encoded size, stored by compute_size() and read by write_to().\n"
      << "  mutable uint32_t cached_size = 0;\n\n";
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      const OneofDescriptor* od = d->oneof_decl(k);
      std::string on = oneof_name(od);
      std::string ct = camel(od->name()) + "Case";
      o << "  // oneof " << od->name() << "\n  enum class " << ct << " : uint32_t {\n    kNone = 0,\n";
      for (int i = 0; i < od->field_count(); ++i)
        o << "    k" << camel(od->field(i)->name()) << " = " << od->field(i)->number() << ",\n";
      o << "  };\n";
      o << "  " << ct << " " << snake(od->name()) << "_case() const noexcept { return " << on
        << "_case_; }\n";
      o << "  void clear_" << snake(od->name()) << "() noexcept;\n";
      for (int i = 0; i < od->field_count(); ++i) {
        const FieldDescriptor* f = od->field(i);
        std::string n = member_name(f), et = elem_type(f), cs = ct + "::k" + camel(f->name());
        o << "  bool has_" << n << "() const noexcept { return " << on << "_case_ == " << cs
          << "; }\n";
        if (is_scalar(f)) {
          o << "  std::optional<" << et << "> " << n << "() const noexcept {\n    if (!has_" << n
            << "()) return std::nullopt;\n    return " << on << "_." << n << ";\n  }\n";
          o << "  void set_" << n << "(" << et << " v) noexcept {\n    clear_" << snake(od->name())
            << "();\n    " << on << "_." << n << " = v;\n    " << on << "_case_ = " << cs
            << ";\n  }\n";
        } else {
          o << "  const " << et << "* " << n << "() const noexcept { return has_" << n
            << "() ? &" << on << "_." << n << " : nullptr; }\n";
          o << "  " << et << "* " << n << "() noexcept { return has_" << n << "() ? &" << on
            << "_." << n << " : nullptr; }\n";
          o << "  " << et << "& set_" << n << "(" << et << " v);\n";
          o << "  " << et << "& mutable_" << n << "();\n";
          o << "  std::optional<" << et << "> take_" << n << "();\n";
        }
      }
      o << "\n";
    }
    if (has_oneof(d)) {
      o << "  " << t << "() noexcept {}\n  " << t << "(const " << t << "& o);\n  " << t << "("
        << t << "&& o) noexcept;\n  " << t << "& operator=(const " << t << "& o);\n  " << t
        << "& operator=(" << t << "&& o) noexcept;\n  ~" << t << "();\n\n";
    }
    o << "  // Reads fields until the end of the reader's current limit.\n"
      << "  bool merge_from(::pemvo::rd_proto::Reader& r);\n"
      << "  // Encoded size; also stores it, and those of nested messages, in cached_size.\n"
      << "  // Adds the bytes of the runs a write would leave to a DeferredBytes to\n"
      << "  // *long_runs when given.\n"
      << "  size_t compute_size(size_t* long_runs = nullptr) const;\n"
      << "  // Writes the fields (needs a compute_size() of the unchanged value first);\n"
      << "  // with `later`, long byte runs are recorded there instead of written.\n"
      << "  uint8_t* write_to(uint8_t* p, DeferredBytes* later = nullptr) const;\n";
    if (has_oneof(d)) {
      o << "\n private:\n";
      for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
        const OneofDescriptor* od = d->oneof_decl(k);
        std::string on = oneof_name(od);
        std::string ct = camel(od->name()) + "Case";
        for (int i = 0; i < od->field_count(); ++i) {
          const FieldDescriptor* f = od->field(i);
          if (!is_scalar(f))
            o << "  " << elem_type(f) << "& emplace_" << member_name(f) << "_();\n";
        }
        o << "  void copy_" << on << "_from_(const " << t << "& o);\n";
        o << "  void move_" << on << "_from_(" << t << "& o) noexcept;\n";
        o << "  " << ct << " " << on << "_case_ = " << ct << "::kNone;\n";
        o << "  union " << camel(od->name()) << "Storage_ {\n    " << camel(od->name())
          << "Storage_() {}\n    ~" << camel(od->name()) << "Storage_() {}\n";
        for (int i = 0; i < od->field_count(); ++i)
          o << "    " << elem_type(od->field(i)) << " " << member_name(od->field(i)) << ";\n";
        o << "  } " << on << "_;\n";
      }
    }
    o << "};\n\n";
  }

  // ------------------------------------------------------------ sources

  std::string source(int part) const {
    std::ostringstream o;
    o << "// Generated by protoc-gen-pemvo from " << file->name() << ". Do not edit.\n"
      << "#include \"" << include_prefix << "/" << base << ".pemvo.h\"\n\n#include <memory>\n\n"
      << "namespace " << ns << " {\n\nusing namespace ::pemvo::rd_proto;\n\n";
    std::vector<int> owner = split();
    for (size_t i = 0; i < messages.size(); ++i)
      if (owner[i] == part) source_message(o, messages[i]);
    o << "}  // namespace " << ns << "\n";
    return o.str();
  }

  // Spreads messages over the output files by a rough code-size weight
  // (oneof members cost more: they bring special members and accessors).
  std::vector<int> split() const {
    std::vector<size_t> order(messages.size());
    std::vector<int> weight(messages.size());
    for (size_t i = 0; i < messages.size(); ++i) {
      order[i] = i;
      const Descriptor* d = messages[i];
      int w = 4;
      for (int j = 0; j < d->field_count(); ++j) w += in_oneof(d->field(j)) ? 4 : 1;
      weight[i] = w;
    }
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return weight[a] > weight[b]; });
    std::vector<int> load(parts, 0), owner(messages.size(), 0);
    for (size_t i : order) {
      int best = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
      owner[i] = best;
      load[best] += weight[i];
    }
    return owner;
  }

  void source_message(std::ostringstream& o, const Descriptor* d) const {
    std::string t = msg_type(d);
    // Plain fields ascending, then each oneof's member (written after them).
    std::vector<const FieldDescriptor*> plain;
    for (int i = 0; i < d->field_count(); ++i)
      if (!in_oneof(d->field(i))) plain.push_back(d->field(i));
    std::sort(plain.begin(), plain.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });

    if (has_oneof(d)) source_oneof_members(o, d, plain);

    // merge_from
    o << "bool " << t << "::merge_from(Reader& r) {\n  while (!r.at_end()) {\n    uint32_t tag;\n"
      << "    if (!r.read_tag(tag)) return false;\n    switch (tag) {\n";
    for (int i = 0; i < d->field_count(); ++i) merge_cases(o, d->field(i));
    o << "      default:\n        if (!r.read_unknown(tag, unknown_fields)) return false;\n"
      << "        break;\n    }\n  }\n  return true;\n}\n\n";

    // compute_size
    o << "size_t " << t << "::compute_size(size_t* long_runs) const {\n  size_t n = 0;\n";
    for (const FieldDescriptor* f : plain) size_plain(o, f);
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) size_oneof(o, d->oneof_decl(k));
    o << "  if (unknown_fields) n += unknown_fields->encoded_size(long_runs);\n"
      << "  cached_size = static_cast<uint32_t>(n);\n  return n;\n}\n\n";

    // write_to
    o << "uint8_t* " << t << "::write_to(uint8_t* p, DeferredBytes* later) const {\n";
    for (const FieldDescriptor* f : plain) write_plain(o, f);
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) write_oneof(o, d->oneof_decl(k));
    o << "  if (unknown_fields) p = unknown_fields->write_to(p, later);\n  return p;\n}\n\n";
  }

  void merge_cases(std::ostringstream& o, const FieldDescriptor* f) const {
    uint32_t num = static_cast<uint32_t>(f->number());
    uint32_t tag = (num << 3) | static_cast<uint32_t>(wire_type_of(f));
    std::string n = member_name(f);
    if (in_oneof(f)) {
      o << "      case " << tag << ": {\n";
      if (is_scalar(f)) {
        o << "        " << raw_type(f) << " v;\n        if (!r.read_" << scalar_kind(f)
          << "(v)) return false;\n        set_" << n << "(static_cast<" << elem_type(f)
          << ">(v));\n";
      } else if (is_string(f)) {
        o << "        if (!r.read_string(emplace_" << n << "_())) return false;\n";
      } else if (is_bytes(f)) {
        o << "        if (!r.read_bytes(emplace_" << n << "_())) return false;\n";
      } else {
        o << "        if (!read_message(r, emplace_" << n << "_())) return false;\n";
      }
      o << "        break;\n      }\n";
      return;
    }
    if (f->is_repeated()) {
      if (is_scalar(f)) {
        std::string et = elem_type(f);
        o << "      case " << tag << ": {\n        " << raw_type(f) << " v;\n        if (!r.read_"
          << scalar_kind(f) << "(v)) return false;\n        " << n << ".push_back(static_cast<"
          << et << ">(v));\n        break;\n      }\n";
        if (wire_type_of(f) != 2) {
          o << "      case " << ((num << 3) | 2) << ": {\n        Reader::Frame fr;\n"
            << "        if (!r.enter_packed(fr)) return false;\n        while (!r.at_end()) {\n"
            << "          " << raw_type(f) << " v;\n          if (!r.read_" << scalar_kind(f)
            << "(v)) return false;\n          " << n << ".push_back(static_cast<" << et
            << ">(v));\n        }\n        r.leave_packed(fr);\n        break;\n      }\n";
        }
      } else if (is_string(f)) {
        o << "      case " << tag << ":\n        if (!r.read_string(" << n
          << ".emplace_back())) return false;\n        break;\n";
      } else if (is_bytes(f)) {
        o << "      case " << tag << ":\n        if (!r.read_bytes(" << n
          << ".emplace_back())) return false;\n        break;\n";
      } else {
        o << "      case " << tag << ":\n        if (!read_message(r, " << n
          << ".emplace_back())) return false;\n        break;\n";
      }
      return;
    }
    if (is_enum(f)) {
      o << "      case " << tag << ": {\n        int32_t v;\n        if (!r.read_int32(v)) return "
        << "false;\n        " << n << " = static_cast<" << elem_type(f)
        << ">(v);\n        break;\n      }\n";
    } else if (is_scalar(f)) {
      o << "      case " << tag << ":\n        if (!r.read_" << scalar_kind(f) << "(" << n
        << ")) return false;\n        break;\n";
    } else if (is_string(f)) {
      o << "      case " << tag << ":\n        if (!r.read_string(" << n
        << ")) return false;\n        break;\n";
    } else if (is_bytes(f)) {
      o << "      case " << tag << ":\n        if (!r.read_bytes(" << n
        << ")) return false;\n        break;\n";
    } else {
      // A second occurrence replaces the first whole (no merging).
      o << "      case " << tag << ":\n        if (!read_message(r, " << n
        << ".emplace())) return false;\n        break;\n";
    }
  }

  static uint32_t tag_of(const FieldDescriptor* f, int wt) {
    return (static_cast<uint32_t>(f->number()) << 3) | static_cast<uint32_t>(wt);
  }

  void size_plain(std::ostringstream& o, const FieldDescriptor* f) const {
    std::string n = member_name(f);
    size_t ts = tag_size(tag_of(f, wire_type_of(f)));
    if (f->is_repeated()) {
      if (is_scalar(f)) {
        o << "  if (!" << n << ".empty()) {\n    size_t d = 0;\n    for (auto v : " << n
          << ") d += size_" << scalar_kind(f) << "(" << raw_value(f, "v") << ");\n    n += "
          << tag_size(tag_of(f, 2)) << " + varint_size(d) + d;\n  }\n";
      } else if (is_string(f) || is_bytes(f)) {
        o << "  for (const auto& v : " << n << ") n += " << ts << " + size_len(v.size(), long_runs);\n";
      } else {
        o << "  for (const auto& v : " << n << ") n += " << ts
          << " + size_len(v.compute_size(long_runs));\n";
      }
      return;
    }
    if (is_message(f)) {
      o << "  if (" << n << ") n += " << ts << " + size_len(" << n << "->compute_size(long_runs));\n";
    } else if (is_scalar(f)) {
      o << "  if (" << not_default(f, n) << ") n += " << ts << " + size_" << scalar_kind(f)
        << "(" << raw_value(f, n) << ");\n";
    } else {
      o << "  if (!" << n << ".empty()) n += " << ts << " + size_len(" << n << ".size(), long_runs);\n";
    }
  }

  void write_plain(std::ostringstream& o, const FieldDescriptor* f) const {
    std::string n = member_name(f);
    std::string tb = tag_bytes(tag_of(f, wire_type_of(f)));
    if (f->is_repeated()) {
      if (is_scalar(f)) {
        o << "  if (!" << n << ".empty()) {\n    size_t d = 0;\n    for (auto v : " << n
          << ") d += size_" << scalar_kind(f) << "(" << raw_value(f, "v") << ");\n    "
          << tag_bytes(tag_of(f, 2)) << "\n    p = write_varint(p, d);\n    for (auto v : " << n
          << ") p = write_" << scalar_kind(f) << "(p, " << raw_value(f, "v") << ");\n  }\n";
      } else if (is_string(f)) {
        o << "  for (const auto& v : " << n << ") {\n    " << tb
          << "\n    p = write_len_string(p, v, later);\n  }\n";
      } else if (is_bytes(f)) {
        o << "  for (const auto& v : " << n << ") {\n    " << tb
          << "\n    p = write_len_bytes(p, v, later);\n  }\n";
      } else {
        o << "  for (const auto& v : " << n << ") {\n    " << tb
          << "\n    p = write_varint(p, v.cached_size);\n    p = v.write_to(p, later);\n  }\n";
      }
      return;
    }
    if (is_message(f)) {
      o << "  if (" << n << ") {\n    " << tb << "\n    p = write_varint(p, " << n
        << "->cached_size);\n    p = " << n << "->write_to(p, later);\n  }\n";
    } else if (is_scalar(f)) {
      o << "  if (" << not_default(f, n) << ") {\n    " << tb << "\n    p = write_"
        << scalar_kind(f) << "(p, " << raw_value(f, n) << ");\n  }\n";
    } else if (is_string(f)) {
      o << "  if (!" << n << ".empty()) {\n    " << tb << "\n    p = write_len_string(p, " << n
        << ", later);\n  }\n";
    } else {
      o << "  if (!" << n << ".empty()) {\n    " << tb << "\n    p = write_len_bytes(p, " << n
        << ", later);\n  }\n";
    }
  }

  void size_oneof(std::ostringstream& o, const OneofDescriptor* od) const {
    std::string on = oneof_name(od), ct = camel(od->name()) + "Case";
    o << "  switch (" << on << "_case_) {\n    case " << ct << "::kNone:\n      break;\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FieldDescriptor* f = od->field(i);
      std::string v = on + "_." + member_name(f);
      size_t ts = tag_size(tag_of(f, wire_type_of(f)));
      o << "    case " << ct << "::k" << camel(f->name()) << ":\n      n += " << ts << " + ";
      if (is_scalar(f))
        o << "size_" << scalar_kind(f) << "(" << raw_value(f, v) << ");\n";
      else if (is_message(f))
        o << "size_len(" << v << ".compute_size(long_runs));\n";
      else
        o << "size_len(" << v << ".size(), long_runs);\n";
      o << "      break;\n";
    }
    o << "  }\n";
  }

  void write_oneof(std::ostringstream& o, const OneofDescriptor* od) const {
    std::string on = oneof_name(od), ct = camel(od->name()) + "Case";
    o << "  switch (" << on << "_case_) {\n    case " << ct << "::kNone:\n      break;\n";
    for (int i = 0; i < od->field_count(); ++i) {
      const FieldDescriptor* f = od->field(i);
      std::string v = on + "_." + member_name(f);
      o << "    case " << ct << "::k" << camel(f->name()) << ":\n      "
        << tag_bytes(tag_of(f, wire_type_of(f))) << "\n";
      if (is_scalar(f))
        o << "      p = write_" << scalar_kind(f) << "(p, " << raw_value(f, v) << ");\n";
      else if (is_message(f))
        o << "      p = write_varint(p, " << v << ".cached_size);\n      p = " << v
          << ".write_to(p, later);\n";
      else if (is_string(f))
        o << "      p = write_len_string(p, " << v << ", later);\n";
      else
        o << "      p = write_len_bytes(p, " << v << ", later);\n";
      o << "      break;\n";
    }
    o << "  }\n";
  }

  void source_oneof_members(std::ostringstream& o, const Descriptor* d,
                            const std::vector<const FieldDescriptor*>& plain) const {
    std::string t = msg_type(d);
    std::string copy_init, move_init, copy_assign, move_assign;
    for (const FieldDescriptor* f : plain) {
      std::string n = member_name(f);
      copy_init += n + "(o." + n + "), ";
      move_init += n + "(std::move(o." + n + ")), ";
      copy_assign += "  " + n + " = o." + n + ";\n";
      move_assign += "  " + n + " = std::move(o." + n + ");\n";
    }
    copy_init += "unknown_fields(o.unknown_fields), cached_size(o.cached_size)";
    move_init += "unknown_fields(std::move(o.unknown_fields)), cached_size(o.cached_size)";
    copy_assign += "  unknown_fields = o.unknown_fields;\n  cached_size = o.cached_size;\n";
    move_assign +=
        "  unknown_fields = std::move(o.unknown_fields);\n  cached_size = o.cached_size;\n";
    std::string copy_unions, move_unions, clear_unions;
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      std::string on = oneof_name(d->oneof_decl(k));
      copy_unions += "  copy_" + on + "_from_(o);\n";
      move_unions += "  move_" + on + "_from_(o);\n";
      clear_unions += "  clear_" + snake(d->oneof_decl(k)->name()) + "();\n";
    }
    o << t << "::" << t << "(const " << t << "& o) : " << copy_init << " {\n" << copy_unions
      << "}\n\n";
    o << t << "::" << t << "(" << t << "&& o) noexcept : " << move_init << " {\n" << move_unions
      << "}\n\n";
    o << t << "& " << t << "::operator=(const " << t << "& o) {\n  if (this == &o) return *this;\n"
      << copy_assign << clear_unions << copy_unions << "  return *this;\n}\n\n";
    o << t << "& " << t << "::operator=(" << t << "&& o) noexcept {\n  if (this == &o) return *this;\n"
      << move_assign << clear_unions << move_unions << "  return *this;\n}\n\n";
    o << t << "::~" << t << "() {\n" << clear_unions << "}\n\n";

    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      const OneofDescriptor* od = d->oneof_decl(k);
      std::string on = oneof_name(od), ct = camel(od->name()) + "Case";
      // clear
      o << "void " << t << "::clear_" << snake(od->name()) << "() noexcept {\n  switch (" << on
        << "_case_) {\n    case " << ct << "::kNone:\n      return;\n";
      for (int i = 0; i < od->field_count(); ++i) {
        const FieldDescriptor* f = od->field(i);
        o << "    case " << ct << "::k" << camel(f->name()) << ":\n";
        if (!is_scalar(f)) o << "      std::destroy_at(&" << on << "_." << member_name(f) << ");\n";
        o << "      break;\n";
      }
      o << "  }\n  " << on << "_case_ = " << ct << "::kNone;\n}\n\n";
      // copy / move (the target holds no member)
      for (int mv = 0; mv < 2; ++mv) {
        o << "void " << t << "::" << (mv ? "move_" : "copy_") << on << "_from_("
          << (mv ? "" : "const ") << t << "& o)" << (mv ? " noexcept" : "") << " {\n  switch (o."
          << on << "_case_) {\n    case " << ct << "::kNone:\n      break;\n";
        for (int i = 0; i < od->field_count(); ++i) {
          const FieldDescriptor* f = od->field(i);
          std::string n = member_name(f);
          o << "    case " << ct << "::k" << camel(f->name()) << ":\n      ::new (&" << on << "_."
            << n << ") " << elem_type(f) << "(" << (mv ? "std::move(o." : "o.") << on << "_." << n
            << (mv ? ")" : "") << ");\n      break;\n";
        }
        o << "  }\n  " << on << "_case_ = o." << on << "_case_;\n}\n\n";
      }
      for (int i = 0; i < od->field_count(); ++i) {
        const FieldDescriptor* f = od->field(i);
        if (is_scalar(f)) continue;
        std::string n = member_name(f), et = elem_type(f), cs = ct + "::k" + camel(f->name());
        o << et << "& " << t << "::emplace_" << n << "_() {\n  clear_" << snake(od->name())
          << "();\n  ::new (&" << on << "_." << n << ") " << et << "();\n  " << on << "_case_ = "
          << cs << ";\n  return " << on << "_." << n << ";\n}\n\n";
        o << et << "& " << t << "::set_" << n << "(" << et << " v) {\n  return emplace_" << n
          << "_() = std::move(v);\n}\n\n";
        o << et << "& " << t << "::mutable_" << n << "() {\n  if (has_" << n << "()) return "
          << on << "_." << n << ";\n  return emplace_" << n << "_();\n}\n\n";
        o << "std::optional<" << et << "> " << t << "::take_" << n << "() {\n  if (!has_" << n
          << "()) return std::nullopt;\n  std::optional<" << et << "> v(std::move(" << on << "_."
          << n << "));\n  clear_" << snake(od->name()) << "();\n  return v;\n}\n\n";
      }
    }
  }

  // ------------------------------------------------------------ test oracle

  std::string pb_name(const FieldDescriptor* f) const { return lower(f->name()); }
  std::string pb_type(const Descriptor* d) const {
    std::string n = d->full_name();
    if (!package.empty()) n = n.substr(package.size() + 1);
    std::string out;
    for (char c : n) out += (c == '.') ? std::string("_") : std::string(1, c);
    return "::" + oracle_ns + "::" + out;
  }
  std::string pb_enum(const EnumDescriptor* e) const {
    return "::" + oracle_ns + "::" + type_name(e->full_name(), package);
  }

  std::string oracle_header() const {
    std::ostringstream o;
    o << "// Generated by protoc-gen-pemvo (test oracle) from " << file->name()
      << ". Do not edit.\n#pragma once\n\n#include <string>\n\n#include \"" << include_prefix << "/"
      << base << ".pemvo.h\"\n#include \"" << oracle_include
      << "\"\n#include \"oracle_support.h\"\n\nnamespace " << ns << "::oracle {\n\n";
    for (const Descriptor* d : messages) {
      std::string t = "::" + ns + "::" + msg_type(d);
      o << "void fill(" << t << "& m, Rng& rng, int depth);\n";
      o << "void to_pb(const " << t << "& m, " << pb_type(d) << "& pb);\n";
      o << "void from_pb(const " << pb_type(d) << "& pb, " << t << "& m);\n";
      o << "bool same(const " << t << "& a, const " << t << "& b, std::string& where);\n";
    }
    o << "\n}  // namespace " << ns << "::oracle\n\n// X(our type, protoc's type) for every message.\n"
      << "#define PEMVO_ORACLE_MESSAGES(X)";
    for (const Descriptor* d : messages)
      o << " \\\n  X(::" << ns << "::" << msg_type(d) << ", " << pb_type(d) << ")";
    o << "\n";
    return o.str();
  }

  std::string oracle_source() const {
    std::ostringstream o;
    o << "// Generated by protoc-gen-pemvo (test oracle) from " << file->name()
      << ". Do not edit.\n#include \"" << base << ".oracle.h\"\n\nnamespace " << ns
      << "::oracle {\n\n";
    for (const Descriptor* d : messages) oracle_message(o, d);
    o << "}  // namespace " << ns << "::oracle\n";
    return o.str();
  }

  // Random value expression for a scalar/string/bytes element.
  std::string rnd(const FieldDescriptor* f) const {
    if (is_enum(f)) return "static_cast<" + elem_type(f) + ">(rng.enum_value())";
    if (is_string(f)) return "rng.text()";
    if (is_bytes(f)) return "rng.bytes()";
    return "rng.value_" + scalar_kind(f) + "()";
  }

  void oracle_message(std::ostringstream& o, const Descriptor* d) const {
    std::string t = "::" + ns + "::" + msg_type(d);
    std::string pt = pb_type(d);
    std::string declared = "{";
    for (int i = 0; i < d->field_count(); ++i)
      declared += (i ? ", " : "") + std::to_string(d->field(i)->number());
    declared += "}";

    // fill
    o << "void fill(" << t << "& m, Rng& rng, int depth) {\n";
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (in_oneof(f)) continue;
      std::string n = "m." + member_name(f);
      if (f->is_repeated()) {
        o << "  for (int i = rng.count(); i > 0; --i) ";
        if (is_message(f))
          o << "{ if (depth < kMaxDepth) fill(" << n << ".emplace_back(), rng, depth + 1); }\n";
        else
          o << n << ".push_back(" << rnd(f) << ");\n";
      } else if (is_message(f)) {
        o << "  if (depth < kMaxDepth && rng.chance()) fill(" << n
          << ".emplace(), rng, depth + 1);\n";
      } else {
        o << "  if (rng.chance()) " << n << " = " << rnd(f) << ";\n";
      }
    }
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      const OneofDescriptor* od = d->oneof_decl(k);
      o << "  switch (rng.pick(" << od->field_count() + 1 << ")) {\n";
      for (int i = 0; i < od->field_count(); ++i) {
        const FieldDescriptor* f = od->field(i);
        o << "    case " << i + 1 << ": ";
        if (is_message(f))
          o << "if (depth < kMaxDepth) fill(m.set_" << member_name(f) << "({}), rng, depth + 1);";
        else
          o << "m.set_" << member_name(f) << "(" << rnd(f) << ");";
        o << " break;\n";
      }
      o << "    default: break;\n  }\n";
    }
    o << "  fill_unknown(m.unknown_fields, rng, " << declared << ");\n}\n\n";

    // to_pb
    o << "void to_pb(const " << t << "& m, " << pt << "& pb) {\n";
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      std::string n = "m." + member_name(f), pn = pb_name(f);
      if (in_oneof(f)) {
        std::string acc = "m." + member_name(f) + "()";
        o << "  if (m.has_" << member_name(f) << "()) ";
        if (is_message(f))
          o << "to_pb(*" << acc << ", *pb.mutable_" << pn << "());\n";
        else if (is_enum(f))
          o << "pb.set_" << pn << "(static_cast<" << pb_enum(f->enum_type()) << ">(*" << acc
            << "));\n";
        else if (is_bytes(f))
          o << "pb.set_" << pn << "(std::string(" << acc << "->view()));\n";
        else
          o << "pb.set_" << pn << "(*" << acc << ");\n";
        continue;
      }
      if (f->is_repeated()) {
        o << "  for (const auto& v : " << n << ") ";
        if (is_message(f))
          o << "to_pb(v, *pb.add_" << pn << "());\n";
        else if (is_enum(f))
          o << "pb.add_" << pn << "(static_cast<" << pb_enum(f->enum_type()) << ">(v));\n";
        else if (is_bytes(f))
          o << "pb.add_" << pn << "(std::string(v.view()));\n";
        else
          o << "pb.add_" << pn << "(v);\n";
      } else if (is_message(f)) {
        o << "  if (" << n << ") to_pb(*" << n << ", *pb.mutable_" << pn << "());\n";
      } else if (is_enum(f)) {
        o << "  pb.set_" << pn << "(static_cast<" << pb_enum(f->enum_type()) << ">(" << n
          << "));\n";
      } else if (is_bytes(f)) {
        o << "  pb.set_" << pn << "(std::string(" << n << ".view()));\n";
      } else {
        o << "  pb.set_" << pn << "(" << n << ");\n";
      }
    }
    o << "  unknown_to_pb(m.unknown_fields, *pb.GetReflection()->MutableUnknownFields(&pb));\n}\n\n";

    // from_pb
    o << "void from_pb(const " << pt << "& pb, " << t << "& m) {\n";
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      std::string n = "m." + member_name(f), pn = pb_name(f);
      if (in_oneof(f)) {
        o << "  if (static_cast<int>(pb." << lower(f->real_containing_oneof()->name())
          << "_case()) == " << f->number() << ") ";
        if (is_message(f))
          o << "from_pb(pb." << pn << "(), m.set_" << member_name(f) << "({}));\n";
        else if (is_enum(f))
          o << "m.set_" << member_name(f) << "(static_cast<" << elem_type(f) << ">(pb." << pn
            << "()));\n";
        else if (is_bytes(f))
          o << "m.set_" << member_name(f) << "(Bytes::copy_of(pb." << pn << "()));\n";
        else
          o << "m.set_" << member_name(f) << "(pb." << pn << "());\n";
        continue;
      }
      if (f->is_repeated()) {
        o << "  for (const auto& v : pb." << pn << "()) ";
        if (is_message(f))
          o << "from_pb(v, " << n << ".emplace_back());\n";
        else if (is_enum(f))
          o << n << ".push_back(static_cast<" << elem_type(f) << ">(v));\n";
        else if (is_bytes(f))
          o << n << ".push_back(Bytes::copy_of(v));\n";
        else
          o << n << ".push_back(v);\n";
      } else if (is_message(f)) {
        o << "  if (pb.has_" << pn << "()) from_pb(pb." << pn << "(), " << n << ".emplace());\n";
      } else if (is_enum(f)) {
        o << "  " << n << " = static_cast<" << elem_type(f) << ">(pb." << pn << "());\n";
      } else if (is_bytes(f)) {
        o << "  " << n << " = Bytes::copy_of(pb." << pn << "());\n";
      } else {
        o << "  " << n << " = pb." << pn << "();\n";
      }
    }
    o << "  unknown_from_pb(pb.GetReflection()->GetUnknownFields(pb), m.unknown_fields);\n}\n\n";

    // same
    o << "bool same(const " << t << "& a, const " << t << "& b, std::string& where) {\n";
    std::string tn = msg_type(d);
    for (int i = 0; i < d->field_count(); ++i) {
      const FieldDescriptor* f = d->field(i);
      if (in_oneof(f)) continue;
      std::string n = member_name(f);
      std::string at = "\"" + tn + "." + n + "\"";
      if (f->is_repeated()) {
        o << "  if (a." << n << ".size() != b." << n << ".size()) return note(where, " << at
          << ");\n  for (size_t i = 0; i < a." << n << ".size(); ++i) ";
        if (is_message(f))
          o << "if (!same(a." << n << "[i], b." << n << "[i], where)) return note(where, " << at
            << ");\n";
        else
          o << "if (!same_value(a." << n << "[i], b." << n << "[i])) return note(where, " << at
            << ");\n";
      } else if (is_message(f)) {
        o << "  if (bool(a." << n << ") != bool(b." << n << ")) return note(where, " << at
          << ");\n  if (a." << n << " && !same(*a." << n << ", *b." << n
          << ", where)) return note(where, " << at << ");\n";
      } else {
        o << "  if (!same_value(a." << n << ", b." << n << ")) return note(where, " << at
          << ");\n";
      }
    }
    for (int k = 0; k < d->real_oneof_decl_count(); ++k) {
      const OneofDescriptor* od = d->oneof_decl(k);
      std::string cn = snake(od->name()) + "_case()";
      o << "  if (a." << cn << " != b." << cn << ") return note(where, \"" << tn << "."
        << od->name() << " case\");\n";
      for (int i = 0; i < od->field_count(); ++i) {
        const FieldDescriptor* f = od->field(i);
        std::string n = member_name(f);
        std::string at = "\"" + tn + "." + n + "\"";
        o << "  if (a.has_" << n << "() && ";
        if (is_message(f))
          o << "!same(*a." << n << "(), *b." << n << "(), where)";
        else
          o << "!same_value(*a." << n << "(), *b." << n << "())";
        o << ") return note(where, " << at << ");\n";
      }
    }
    o << "  if (!same_unknown(a.unknown_fields, b.unknown_fields)) return note(where, \"" << tn
      << " unknown fields\");\n  return true;\n}\n\n";
  }
};

class PemvoGenerator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& parameter,
                GeneratorContext* ctx, std::string* error) const override {
    Gen g;
    g.file = file;
    g.package = file->package();
    std::vector<std::pair<std::string, std::string>> options;
    google::protobuf::compiler::ParseGeneratorParameter(parameter, &options);
    for (const auto& [k, v] : options) {
      if (k == "parts") {
        g.parts = std::max(1, std::atoi(v.c_str()));
      } else if (k == "namespace") {
        g.ns = v;
      } else if (k == "include_prefix") {
        g.include_prefix = v;
      } else if (k == "oracle") {
        g.oracle_ns = v;
      } else if (k == "oracle_include") {
        g.oracle_include = v;
      } else {
        *error = "unknown parameter: " + k;
        return false;
      }
    }
    if (file->syntax() != FileDescriptor::SYNTAX_PROTO3) {
      *error = "only proto3 files are supported";
      return false;
    }
    g.base = file->name();
    if (g.base.size() > 6 && g.base.compare(g.base.size() - 6, 6, ".proto") == 0)
      g.base.resize(g.base.size() - 6);
    if (!g.collect(error)) return false;
    if (!g.oracle_ns.empty()) {
      write(ctx, g.base + ".oracle.h", g.oracle_header());
      write(ctx, g.base + ".oracle.cpp", g.oracle_source());
      return true;
    }
    write(ctx, g.base + ".pemvo.h", g.header());
    for (int i = 0; i < g.parts; ++i)
      write(ctx, g.base + ".pemvo." + std::to_string(i) + ".cpp", g.source(i));
    return true;
  }

 private:
  static void write(GeneratorContext* ctx, const std::string& name, const std::string& text) {
    std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(ctx->Open(name));
    void* buf;
    int size;
    size_t done = 0;
    while (done < text.size() && out->Next(&buf, &size)) {
      size_t n = std::min(text.size() - done, static_cast<size_t>(size));
      std::memcpy(buf, text.data() + done, n);
      done += n;
      if (n < static_cast<size_t>(size)) out->BackUp(size - static_cast<int>(n));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  PemvoGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
