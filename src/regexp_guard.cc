/*
 * The compile time of a pattern, estimated from its text in one pass, and the refusal of those
 * over a second. What makes Tcl's compiler (Henry Spencer's, Tcl 8.6.13) slow, as measured here:
 *   - subexpression nodes: a capturing group, a back reference, a non-greedy quantifier (and,
 *     once there is one, every quantifier), and each group, alternative or quantifier with one of
 *     those inside. A node is compiled over all it spans, the rest of its branch or its whole
 *     alternation: 2000 sequential groups take 6 s, one group before 3000 alternatives 10 s,
 *     300 nested capturing alternations 1.5 s (nested ones also cost more per state spanned);
 *   - runs of atoms that may match nothing (x? x* x{0,n}, constraints, empty branches) in a row:
 *     removing their empty transitions gives each atom an arc to every later one of the run, in
 *     each colour (the sets of characters that the pattern tells apart): about run³ ×
 *     colours^1.25 in time, 1.5 s for 1000 x?, 1.2 s for 500 [a-h]* beside 8 colours; in every
 *     node that spans them, and more where parallel branches lead into the run.
 * Repetition {m,n} copies its atom's NFA, and a quantifier on an atom with nodes inside doubles
 * it. The count errs on the high side wherever the syntax leaves a doubt (an escape that may be a
 * back reference, a group that may match nothing, a character that may split a colour); what
 * else the compiler does is bounded by its own space limit and ends within a fraction of a
 * second. The worst shape found at the limits compiles in 0.84 s (279 nested alternations around
 * one group); Tcl's own patterns (clock scan, clock's time zones) and common ones (URLs, IPv6
 * addresses, log lines) estimate at 0.15 s or less.
 */
#include "regexp_guard.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include <tcl.h>

namespace {

// The most subexpression nodes, whatever their shape: nested capturing alternations, the most
// costly per node, make 6 a level, and 233 levels compile in 0.6 s.
constexpr double node_limit = 1400;
// The most estimated seconds of compiling.
constexpr double time_limit = 1.0;

// An atom, a group or the whole pattern, as the compiler will see it.
struct Piece {
  double nodes = 0;  // its subexpression nodes
  double size = 0;   // characters and operators: the states of the NFA
  double spans = 0;  // the states that its subexpression nodes span, summed
  // Atoms that may match nothing, in runs joined by empty transitions: the longest run reached
  // from the piece's start, and the longest that reaches its end (where the whole piece may match
  // nothing, both are the longest run through it); with those of every branch side by side
  // (`_all`); and the cost of the runs closed inside it.
  double lead = 0;
  double trail = 0;
  double lead_all = 0;
  double trail_all = 0;
  double runs = 0;
  bool nullable = false;  // the piece may match nothing
  bool messy = false;     // it holds a capturing group, back reference or non-greedy quantifier
};

struct Frame {
  Piece total;  // the group so far: its finished branches, and this one's nodes, size and runs
  // The current branch's run under way, with those beside it, and its leading run once closed.
  double run = 0;
  double beside = 0;
  double branch_lead = 0;
  double branch_lead_beside = 0;
  bool leading = true;  // nothing in the current branch must match yet
  // The current branch's atoms with subexpressions: how many, and the sum of their offsets in it,
  // for the nodes that span from each to the branch's end. Where the branch begins in the size.
  double messy_atoms = 0;
  double messy_offsets = 0;
  double branch_start = 0;
  double branches = 1;
  Piece last;           // the last atom, which a quantifier may still change
  bool has_last = false;
  bool constraint = false;  // a lookahead constraint, which matches nothing itself
  bool capturing = false;
};

enum class Syntax { basic, extended, advanced };

struct Scan {
  const char *c = nullptr;
  const char *end = nullptr;
  Syntax syntax = Syntax::basic;
  bool expanded = false;
  bool subexpressions = false;  // a capturing group, back reference or non-greedy quantifier seen
  // Non-greedy quantifiers may be in the pattern: then every quantifier may clash with one and
  // make a node.
  bool greed_mixed = false;
  // The characters seen in literals and brackets, each a colour's boundary: ASCII ones, and the
  // others by a hash.
  std::bitset<128> ascii;
  std::bitset<4096> others;
  std::bitset<64> classes;  // the named classes seen (\d, [:alpha:], ...), by a hash
  std::vector<Frame> frames = std::vector<Frame>(1);
};

Frame &top(Scan &s) { return s.frames.back(); }

// The cost of removing the empty transitions of a run of `length` atoms, which `beside` more
// atoms of parallel branches lead into or out of: each reaches all the run.
double run_cost(double length, double beside) { return length * length * (length + beside / 4); }

// Appends the last atom to the current branch.
void flush(Frame &f) {
  if (!f.has_last) return;
  f.has_last = false;
  const Piece &p = f.last;
  if (p.messy) {
    f.messy_atoms += 1;
    f.messy_offsets += f.total.size - f.branch_start;
  }
  // An atom with subexpressions splits its branch: a node for it, before it and after it.
  if (p.messy) f.total.nodes += p.nodes + 3;
  f.total.size += p.size;
  f.total.spans += p.spans;
  f.total.runs += p.runs;
  f.total.messy = f.total.messy || p.messy;
  f.run += p.lead;
  f.beside += p.lead_all - p.lead;
  if (p.nullable) return;
  if (f.leading) {
    f.branch_lead = f.run;
    f.branch_lead_beside = f.beside;
  } else {
    f.total.runs += run_cost(f.run, f.beside);
  }
  f.leading = false;
  f.run = p.trail;
  f.beside = p.trail_all - p.trail;
}

void set_last(Scan &s, const Piece &p) {
  Frame &f = top(s);
  flush(f);
  f.last = p;
  f.has_last = true;
}

// Adds an atom of `nodes` nodes and `size` states, one that may match nothing where `empty`.
void atom(Scan &s, double nodes, double size, bool empty) {
  Piece p;
  p.nodes = nodes;
  p.size = size;
  if (empty) p.lead = p.trail = p.lead_all = p.trail_all = 1;
  p.nullable = empty;
  set_last(s, p);
}

// A back reference, which may match nothing (where its group did).
void back_reference(Scan &s) {
  s.subexpressions = true;
  atom(s, 1, 1, true);
  top(s).last.messy = true;
}

// Marks the character that begins with `byte`, just before s.c, moving s.c past the rest of it.
void character(Scan &s, unsigned char byte) {
  if (byte < 0x80) {
    s.ascii.set(byte);
    return;
  }
  unsigned value = byte;
  for (; s.c < s.end && (static_cast<unsigned char>(*s.c) & 0xC0) == 0x80; s.c++)
    value = value << 6 | (static_cast<unsigned char>(*s.c) & 0x3F);
  s.others.set(value % 4096);
}

void literal(Scan &s, unsigned char byte) {
  character(s, byte);
  atom(s, 0, 1, false);
}

// A quantifier on the last atom: `least` to `most` repetitions, with a loop back where `loops`
// (* and +). Where the compiler copies the atom's NFA (a bound, or an atom with subexpressions
// inside) its nodes stay one each: the copies are plain.
void quantify(Scan &s, double least, double most, bool loops, bool bound) {
  Frame &f = top(s);
  Piece &p = f.last;
  if (!f.has_last) set_last(s, Piece());
  if (s.greed_mixed) p.messy = true;
  if (p.messy) p.nodes += 2;
  p.size += p.size * (bound ? most - 1 : p.messy ? 1 : 0) + 1;
  if (p.messy) p.spans += 2 * p.size;
  p.runs *= most;
  const double whole = p.nullable ? p.lead : p.lead + p.trail;
  const double whole_all = p.nullable ? p.lead_all : p.lead_all + p.trail_all;
  if (p.nullable || least == 0) {
    // One run through every copy.
    p.lead = p.trail = whole * most + 1;
    p.lead_all = p.trail_all = whole_all * most + 1;
    p.nullable = true;
  } else {
    // The copies that must match end a run each; the loop and the optional ones join the last.
    p.runs += (least - 1) * run_cost(whole, whole_all - whole);
    p.trail += (most - least) * whole + (loops ? p.lead : 0);
    p.trail_all += (most - least) * whole_all + (loops ? p.lead_all : 0);
  }
  // A non-greedy one: in AREs a ? right after the quantifier.
  if (s.syntax == Syntax::advanced && s.c < s.end && *s.c == '?') {
    s.c++;
    s.subexpressions = true;
    if (!p.messy) p.nodes += 2;
    p.messy = true;
    p.spans += 2 * p.size;
  }
  flush(f);
}

void open_group(Scan &s, bool constraint, bool capturing) {
  flush(top(s));
  s.frames.emplace_back();
  top(s).constraint = constraint;
  top(s).total.messy = capturing;
  top(s).capturing = capturing;
  if (capturing) s.subexpressions = true;
}

// At a | or the end of a group or of the pattern.
void end_branch(Frame &f) {
  flush(f);
  Piece &t = f.total;
  if (f.leading) {
    t.nullable = true;
    t.lead = std::max(t.lead, f.run);
    t.lead_all += f.run + f.beside;
  } else {
    t.lead = std::max(t.lead, f.branch_lead);
    t.lead_all += f.branch_lead + f.branch_lead_beside;
    t.trail = std::max(t.trail, f.run);
    t.trail_all += f.run + f.beside;
  }
  t.spans += f.messy_atoms * (t.size - f.branch_start) - f.messy_offsets;
  f.run = f.beside = f.branch_lead = f.branch_lead_beside = 0;
  f.leading = true;
  f.messy_atoms = f.messy_offsets = 0;
  f.branch_start = t.size;
}

// The nodes of a group's alternation (or the pattern's) with subexpressions: each spans it all.
void alternation_spans(const Frame &f, Piece *group) {
  if (group->messy && f.branches > 1) group->spans += f.branches * group->size;
}

// Closes the innermost group, which becomes the last atom of the one around it.
void close_group(Scan &s) {
  Frame &f = top(s);
  end_branch(f);
  Piece group = f.total;
  if (f.capturing) group.nodes += 1;
  if (group.messy && f.branches > 1) group.nodes += f.branches;
  group.size += 2;
  alternation_spans(f, &group);
  if (f.capturing) group.spans += group.size;
  if (f.constraint) group.nullable = true;
  if (group.nullable) {
    group.lead = group.trail = group.lead + group.trail + 1;
    group.lead_all = group.trail_all = group.lead_all + group.trail_all + 1;
  }
  s.frames.pop_back();
  set_last(s, group);
}

// Reads a decimal number at s.c, as the compiler does up to its limit of 255 repetitions.
double number(Scan &s) {
  double n = 0;
  for (; s.c < s.end && *s.c >= '0' && *s.c <= '9'; s.c++) n = std::min(n * 10 + (*s.c - '0'), 256.0);
  return n;
}

// Reads a bound {m}, {m,} or {m,n} whose digits begin at s.c, up to `close` ("}" or "\}"); where
// it is none, goes back and returns false.
bool bound(Scan &s, const char *close) {
  const char *start = s.c;
  const double m = number(s);
  double most = m;  // {m,} as m + 1 copies
  if (s.c < s.end && *s.c == ',') {
    s.c++;
    most = s.c < s.end && *s.c >= '0' && *s.c <= '9' ? number(s) : m + 1;
  }
  const size_t n = std::strlen(close);
  if (static_cast<size_t>(s.end - s.c) < n || std::strncmp(s.c, close, n) != 0) {
    s.c = start;
    return false;
  }
  s.c += n;
  quantify(s, m, std::max(most, 1.0), false, true);
  return true;
}

// A named class: it splits the colours of what it overlaps.
void named_class(Scan &s, const char *name, const char *name_end) {
  unsigned hash = 0;
  for (const char *c = name; c < name_end; c++) hash = hash * 31 + static_cast<unsigned char>(*c);
  s.classes.set(hash % 64);
}

// A bracket expression from s.c, just past its [.
void bracket(Scan &s) {
  const char *start = s.c;
  if (s.c < s.end && *s.c == '^') s.c++;
  if (s.c < s.end && *s.c == ']') s.ascii.set(static_cast<unsigned char>(*s.c++));
  while (s.c < s.end && *s.c != ']') {
    if (*s.c == '[' && s.c + 1 < s.end && (s.c[1] == ':' || s.c[1] == '.' || s.c[1] == '=')) {
      // [:class:], [.element.] or [=class=], which ends at the same character and ].
      const char kind = s.c[1];
      const char *name = s.c + 2;
      for (s.c = name; s.c + 1 < s.end && !(s.c[0] == kind && s.c[1] == ']');) s.c++;
      named_class(s, name, s.c);
      s.c = std::min(s.c + 2, s.end);
      continue;
    }
    if (*s.c == '\\' && s.syntax == Syntax::advanced && s.c + 1 < s.end) {
      s.c++;
      const char letter = *s.c;
      if (letter == 'd' || letter == 'D' || letter == 's' || letter == 'S' || letter == 'w' || letter == 'W')
        named_class(s, s.c, s.c + 1);
    }
    const auto byte = static_cast<unsigned char>(*s.c++);
    character(s, byte);
  }
  if (s.c < s.end) s.c++;
  atom(s, 0, static_cast<double>(s.c - start), false);
}

// An escape in an ERE or ARE, from s.c just past its backslash. An ERE's escapes are all plain
// characters; counted as an ARE's, they err on the high side.
void escape(Scan &s) {
  if (s.c >= s.end) return;
  const char letter = *s.c++;
  switch (letter) {
    case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9':
      back_reference(s);
      return;
    case 'm': case 'M': case 'y': case 'Y': case 'A': case 'Z':
      atom(s, 1, 1, true);
      return;
    case 'd': case 'D': case 's': case 'S': case 'w': case 'W':
      named_class(s, s.c - 1, s.c);
      atom(s, 0, 1, false);
      return;
    default:
      literal(s, static_cast<unsigned char>(letter));
  }
}

// An escape in a BRE, from s.c just past its backslash.
void basic_escape(Scan &s) {
  if (s.c >= s.end) return;
  const char letter = *s.c++;
  if (letter == '(') {
    open_group(s, false, true);
  } else if (letter == ')') {
    if (s.frames.size() > 1) close_group(s);
  } else if (letter == '{') {
    if (!bound(s, "\\}")) literal(s, '{');
  } else if (letter >= '1' && letter <= '9') {
    back_reference(s);
  } else if (letter == '<' || letter == '>') {
    atom(s, 1, 1, true);
  } else {
    literal(s, static_cast<unsigned char>(letter));
  }
}

// A ( in an ERE or ARE, from s.c just past it.
void paren(Scan &s) {
  if (s.syntax != Syntax::advanced || s.c >= s.end || *s.c != '?') {
    open_group(s, false, true);
    return;
  }
  s.c++;
  const char kind = s.c < s.end ? *s.c++ : '\0';
  if (kind == '#') {
    while (s.c < s.end && *s.c != ')') s.c++;
    if (s.c < s.end) s.c++;
    return;
  }
  // (?: groups; (?= and (?! constraints, which match nothing.
  open_group(s, kind == '=' || kind == '!', false);
}

// Whether s.c is at a character that an expanded pattern skips, and skips it (and a comment).
bool skipped(Scan &s) {
  const char c = *s.c;
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
    s.c++;
    return true;
  }
  if (c != '#') return false;
  while (s.c < s.end && *s.c != '\n') s.c++;
  return true;
}

void scan(Scan &s) {
  while (s.c < s.end) {
    if (s.expanded && skipped(s)) continue;
    const char c = *s.c++;
    if (s.syntax == Syntax::basic) {
      if (c == '\\')
        basic_escape(s);
      else if (c == '*')
        quantify(s, 0, 1, true, false);
      else if (c == '^' || c == '$')
        atom(s, 1, 1, true);
      else if (c == '[')
        bracket(s);
      else
        literal(s, static_cast<unsigned char>(c));
      continue;
    }
    switch (c) {
      case '\\': escape(s); break;
      case '(': paren(s); break;
      case ')':
        if (s.frames.size() > 1)
          close_group(s);
        else
          literal(s, ')');
        break;
      case '|':
        end_branch(top(s));
        top(s).branches += 1;
        break;
      case '*': quantify(s, 0, 1, true, false); break;
      case '?': quantify(s, 0, 1, false, false); break;
      case '+': quantify(s, 1, 1, true, false); break;
      case '{':
        if (s.c >= s.end || *s.c < '0' || *s.c > '9' || !bound(s, "}")) literal(s, '{');
        break;
      case '^':
      case '$': atom(s, 1, 1, true); break;
      case '[': bracket(s); break;
      default: literal(s, static_cast<unsigned char>(c));
    }
  }
  // What is left open counts as closed.
  while (s.frames.size() > 1) close_group(s);
  end_branch(top(s));
}

// Reads what the compiler reads before the pattern proper ("***=", "***:", embedded options
// "(?bx)"), moving s.c past it and setting *flags as the compiler does (regc_lex.c, prefixes).
void prefixes(Scan &s, int *flags) {
  if ((*flags & TCL_REG_QUOTE) != 0) return;
  if (s.end - s.c >= 4 && s.c[0] == '*' && s.c[1] == '*' && s.c[2] == '*') {
    if (s.c[3] == '=') {
      *flags = (*flags | TCL_REG_QUOTE) & ~(TCL_REG_ADVANCED | TCL_REG_EXPANDED | TCL_REG_NEWLINE);
      return;
    }
    if (s.c[3] != ':') return;  // Tcl's error, at once
    *flags |= TCL_REG_ADVANCED;
    s.c += 4;
  }
  if ((*flags & TCL_REG_ADVANCED) != TCL_REG_ADVANCED) return;
  if (s.end - s.c < 3 || s.c[0] != '(' || s.c[1] != '?' || std::isalpha(static_cast<unsigned char>(s.c[2])) == 0)
    return;
  for (s.c += 2; s.c < s.end && std::isalpha(static_cast<unsigned char>(*s.c)) != 0; s.c++) {
    switch (*s.c) {
      case 'b': *flags &= ~(TCL_REG_ADVANCED | TCL_REG_QUOTE); break;
      case 'e': *flags = (*flags | TCL_REG_EXTENDED) & ~(TCL_REG_ADVF | TCL_REG_QUOTE); break;
      case 'i': *flags |= TCL_REG_NOCASE; break;
      case 'c': *flags &= ~TCL_REG_NOCASE; break;
      case 'q': *flags = (*flags | TCL_REG_QUOTE) & ~TCL_REG_ADVANCED; break;
      case 'x': *flags |= TCL_REG_EXPANDED; break;
      case 't': *flags &= ~TCL_REG_EXPANDED; break;
      default: break;  // newline options, or Tcl's error
    }
  }
  if (s.c < s.end && *s.c == ')') s.c++;
}

// Whether compiling `pattern` (`length` bytes) with Tcl's compile flags would take over the limits.
bool too_costly(const char *pattern, int length, int flags) {
  Scan s;
  s.c = pattern;
  s.end = pattern + length;
  prefixes(s, &flags);
  if ((flags & TCL_REG_QUOTE) != 0) return false;
  s.syntax = (flags & TCL_REG_ADVANCED) == TCL_REG_ADVANCED ? Syntax::advanced
             : (flags & TCL_REG_EXTENDED) != 0              ? Syntax::extended
                                                            : Syntax::basic;
  s.expanded = (flags & TCL_REG_EXPANDED) != 0;
  for (const char *q = s.c; q + 1 < s.end && !s.greed_mixed; q++)
    s.greed_mixed = q[1] == '?' && (q[0] == '*' || q[0] == '+' || q[0] == '?' || q[0] == '}');
  scan(s);
  Piece t = s.frames[0].total;
  alternation_spans(s.frames[0], &t);
  const double runs = t.runs + run_cost(t.lead, t.lead_all - t.lead) + run_cost(t.trail, t.trail_all - t.trail);
  if (s.frames[0].branches > 1 && t.messy) t.nodes += s.frames[0].branches;
  const double nodes = s.subexpressions ? t.nodes : 0;
  // Written so that a count past what a double holds (inf - inf) is refused too.
  if (!(nodes <= node_limit)) return true;
  // Each character may bound a colour on either side; Tcl's named classes overlap little.
  double colours = 1 + 2 * static_cast<double>(s.ascii.count() + s.others.count()) + 16 * static_cast<double>(s.classes.count());
  if ((flags & TCL_REG_NOCASE) != 0) colours *= 2;
  // Fitted to the worst shapes: about 1.3 µs for each state a node spans; the runs once, and
  // again in each node that spans them (on average spans / size nodes for each state).
  const double spans = s.subexpressions ? t.spans : 0;
  const double seconds = 1.3e-6 * spans + (1 + spans / std::max(t.size, 1.0)) * 1.5e-9 * runs * colours * std::sqrt(std::sqrt(colours));
  return !(seconds <= time_limit);
}

// Refuses a pattern too costly to compile, as Tcl reports its own compile errors.
int refuse(Tcl_Interp *interp) {
  if (interp == nullptr) return TCL_ERROR;
  Tcl_SetObjResult(interp, Tcl_ObjPrintf("couldn't compile regular expression pattern: a pattern that would take "
                                         "over a second to compile, or with more than %d subexpression nodes, is not "
                                         "allowed here: a kill cannot interrupt the compiling",
                                         static_cast<int>(node_limit)));
  Tcl_SetErrorCode(interp, "TCL", "UDF", "REGEXP", nullptr);
  return TCL_ERROR;
}

}  // namespace

namespace regexp_guard {

int check(Tcl_Interp *interp, const char *pattern, int length, int flags) {
  return too_costly(pattern, length, flags) ? refuse(interp) : TCL_OK;
}

}  // namespace regexp_guard
