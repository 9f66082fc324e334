#include "vekJson.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/detail/ascii.hpp"
#include "core/detail/json.hpp"

namespace vek::detail {

namespace {
bool isDigitChar(char c) { return c >= '0' && c <= '9'; }
} // namespace

// The number grammar: an optional '-', one leading '0' skipped, integer digits from a digit 1 to 9
// on, a fraction only when a digit follows the '.', then 'e' or 'E', an optional sign and digits
// (there may be none). The value is the text's correctly rounded double, as strtod gives it and
// whatever the locale; a product of the digits and a power of ten, as the text describes it, can
// miss by an ulp or overflow on the way.
double jsonNumberValue(const char *p, const char **end, bool *real) noexcept {
    const char *start = p;
    if (*p == '-') ++p;
    if (*p == '0') ++p;
    const char *digits = p;
    if (*p >= '1' && *p <= '9') {
        while (isDigitChar(*p)) ++p;
    }
    const long intDigits = p - digits;
    long leadingFractionZeros = -1; // zeros after the '.' before its first other digit
    if (*p == '.' && isDigitChar(p[1])) {
        ++p;
        *real = true;
        leadingFractionZeros = 0;
        while (*p == '0') ++p, ++leadingFractionZeros;
        while (isDigitChar(*p)) ++p;
    }
    // Larger exponents only push the value further into overflow or underflow; capping them keeps
    // the count from overflowing.
    constexpr long kExponentCap = 100000000;
    long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        long sign = 1;
        if (*p == '+') {
            ++p;
        } else if (*p == '-') {
            sign = -1;
            ++p;
        }
        for (; isDigitChar(*p); ++p) {
            if (exponent < kExponentCap) exponent = exponent * 10 + (*p - '0');
        }
        exponent *= sign;
    }
    *end = p;
    const bool negative = *start == '-';
    double value = 0.0;
    // The scanned text is in the form from_chars reads (it stops before an 'e' without digits); a
    // lone '-' has no digits and is a negative zero.
    const std::from_chars_result r = std::from_chars(start, p, value);
    if (r.ec == std::errc::result_out_of_range) {
        // Beyond the doubles: infinity when the leading digit's power of ten is positive, else zero.
        const long power = intDigits > 0 ? intDigits - 1 + exponent : exponent - leadingFractionZeros - 1;
        value = power > 0 ? HUGE_VAL : 0.0;
        if (negative) value = -value;
    } else if (r.ec != std::errc{}) {
        value = negative ? -0.0 : 0.0;
    }
    return value;
}

bool jsonReadsBackAs(const char *text, std::size_t len, double v, bool asFloat) noexcept {
    // The reader needs the text's end marked; the texts written are short.
    char buf[512];
    if (len >= sizeof buf) return false;
    std::memcpy(buf, text, len);
    buf[len] = '\0';
    bool real = false;
    const char *end = buf;
    double back = jsonNumberValue(buf, &end, &real);
    if (end != buf + len) return false;
    if (asFloat) back = static_cast<float>(back);
    return std::memcmp(&back, &v, sizeof back) == 0;
}

std::size_t jsonShortestNumber(char *out, std::size_t room, double v, bool asFloat, bool fraction) noexcept {
    // The shortest digits that give the value back; for a float read back through a double and
    // then narrowed, the float's own shortest digits can (rarely) round twice, and then the
    // double's shortest digits, which give the exact float value, serve.
    std::to_chars_result r = asFloat ? std::to_chars(out, out + room, static_cast<float>(v))
                                     : std::to_chars(out, out + room, v);
    if (asFloat && (r.ec != std::errc{} || !jsonReadsBackAs(out, static_cast<std::size_t>(r.ptr - out), v, true))) {
        r = std::to_chars(out, out + room, v);
    }
    if (r.ec != std::errc{}) return 0;
    std::size_t len = static_cast<std::size_t>(r.ptr - out);
    // A fraction digit, so that the text reads back as a real: "1e-07" becomes "1.0e-07".
    char *mark = std::find_if(out, out + len, [](char c) { return c == '.' || c == 'e'; });
    if (fraction && (mark == out + len || *mark == 'e')) {
        if (len + 2 > room) return 0;
        std::memmove(mark + 2, mark, static_cast<std::size_t>(out + len - mark));
        mark[0] = '.';
        mark[1] = '0';
        len += 2;
    }
    return len;
}

namespace {

// Process-wide engine state. g_hooks is written only by vekJsonInitHooks; g_error_pos is written
// by every parse (atomic, so that parses on several threads only overwrite each other).
struct JsonHooks {
    void *(*alloc)(std::size_t);
    void (*release)(void *);
};
constinit JsonHooks g_hooks{std::malloc, std::free};
constinit std::atomic<const char *> g_error_pos{nullptr};

constexpr int kKindMask = 0xFF;

int kindOf(const vekJson *node) { return node->type & kKindMask; }

void release(void *p) {
    if (p != nullptr) g_hooks.release(p);
}

vekJson *newNode() {
    auto *node = static_cast<vekJson *>(g_hooks.alloc(sizeof(vekJson)));
    if (node != nullptr) *node = vekJson{};
    return node;
}

char *copyText(const char *text) {
    const std::size_t size = std::strlen(text) + 1;
    auto *copy = static_cast<char *>(g_hooks.alloc(size));
    if (copy != nullptr) std::memcpy(copy, text, size);
    return copy;
}

// Numbers beyond the int range keep the nearest int (NaN gives 0): a plain conversion would be
// undefined there.
int saturatedInt(double d) {
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (d <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(d);
}

// Frees c and the siblings after it. The children of a freed node are spliced in front of the
// remaining siblings instead of being freed recursively, so no tree is too deep to free.
void deleteChain(vekJson *c) {
    while (c != nullptr) {
        vekJson *next = c->next;
        if (!(c->type & VEK_JSON_REFERENCE)) {
            if (c->first_child != nullptr) {
                vekJson *tail = c->first_child;
                while (tail->next != nullptr) tail = tail->next;
                tail->next = next;
                next = c->first_child;
            }
            release(c->str_val);
        }
        if (!(c->type & VEK_JSON_CONST_KEY)) release(c->key);
        release(c);
        c = next;
    }
}

// ---- Parsing ----

const char *skip(const char *p) {
    while (*p != '\0' && static_cast<unsigned char>(*p) <= 32) ++p;
    return p;
}

// How a parse ended when it returned null: at a syntax error (errorAt, the offending byte), or
// because the engine's allocator refused a node or a string (noMemory). A parse keeps its own, so
// that the document layer can tell the two apart whatever other threads parse meanwhile.
struct ParseState {
    const char *errorAt = nullptr;
    bool noMemory = false;
    bool tooDeep = false;            // errorAt opens a container deeper than VEK_JSON_MAX_DEPTH
    const char *stringEnd = nullptr; // the end of the text met inside a string, when one was
};

const char *fail(ParseState &ps, const char *at) {
    ps.errorAt = at;
    return nullptr;
}

const char *exhausted(ParseState &ps) {
    ps.noMemory = true;
    return nullptr;
}

const char *tooDeep(ParseState &ps, const char *at) {
    ps.tooDeep = true;
    return fail(ps, at);
}

// The end of the text inside a string: where it stops reading, accepted or not.
const char *endInString(ParseState &ps, const char *at) {
    ps.stringEnd = at;
    return at;
}

const char *parseNumber(vekJson *item, const char *p) {
    bool real = false;
    const double value = jsonNumberValue(p, &p, &real);
    item->type = real ? VEK_JSON_REAL : VEK_JSON_INT;
    item->dbl_val = value;
    item->int_val = saturatedInt(value);
    return p;
}

// Four hexadecimal digits of either case; any other character among them makes the value 0.
unsigned parseHex4(const char *p) {
    unsigned h = 0;
    for (int i = 0; i < 4; i++) {
        const char c = p[i];
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return 0;
        }
        h = (h << 4) | digit;
    }
    return h;
}

// The terminating NUL among the n bytes at p, or null when all n are text.
const char *nulWithin(const char *p, int n) {
    for (int i = 0; i < n; i++) {
        if (p[i] == '\0') return p + i;
    }
    return nullptr;
}

char *putUtf8(char *out, unsigned cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

// Decodes a string body (p just after the opening quote) up to the closing quote or the end of
// the text, writing to out unless it is null; *out_end receives the end of what was written.
// Returns the position after the string, or null when the text ends inside an escape. The same
// walk measures and decodes, so both passes stop at the same byte, and every escape checks that
// its bytes are there before reading them. No escape decodes to more bytes than it occupies.
const char *scanString(ParseState &ps, const char *p, char *out, char **out_end) {
    while (*p != '\0' && *p != '"') {
        if (*p != '\\') {
            if (out != nullptr) *out++ = *p;
            ++p;
            continue;
        }
        char c = p[1];
        switch (c) {
        case '\0':
            return fail(ps, endInString(ps, p + 1));
        case 'b': c = '\b'; break;
        case 'f': c = '\f'; break;
        case 'n': c = '\n'; break;
        case 'r': c = '\r'; break;
        case 't': c = '\t'; break;
        case 'u': {
            if (const char *end = nulWithin(p + 2, 4)) return fail(ps, endInString(ps, end));
            unsigned cp = parseHex4(p + 2);
            p += 6;
            if (cp == 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) continue;
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (p[0] != '\\' || p[1] != 'u') continue; // a lone high surrogate gives nothing
                if (const char *end = nulWithin(p + 2, 4)) return fail(ps, endInString(ps, end));
                const unsigned low = parseHex4(p + 2);
                p += 6;
                if (low < 0xDC00 || low > 0xDFFF) continue;
                cp = 0x10000 + (((cp & 0x3FF) << 10) | (low & 0x3FF));
            }
            if (out != nullptr) out = putUtf8(out, cp);
            continue;
        }
        default:
            break; // any other escaped character stands for itself
        }
        if (out != nullptr) *out++ = c;
        p += 2;
    }
    if (out_end != nullptr) *out_end = out;
    return *p == '"' ? p + 1 : endInString(ps, p);
}

const char *parseString(ParseState &ps, vekJson *item, const char *p) {
    if (*p != '"') return fail(ps, p);
    const char *end = scanString(ps, p + 1, nullptr, nullptr);
    if (end == nullptr) return nullptr;
    auto *text = static_cast<char *>(g_hooks.alloc(static_cast<std::size_t>(end - p)));
    if (text == nullptr) return exhausted(ps);
    char *written = text;
    scanString(ps, p + 1, text, &written);
    *written = '\0';
    item->str_val = text;
    item->type = VEK_JSON_STRING;
    return end;
}

const char *parseValue(ParseState &ps, vekJson *item, const char *p, int depth);

// Appends a fresh node as the last child of parent.
vekJson *appendNew(vekJson *parent) {
    vekJson *node = newNode();
    if (node == nullptr) return nullptr;
    if (parent->last_child == nullptr) {
        parent->first_child = node;
    } else {
        parent->last_child->next = node;
        node->prev = parent->last_child;
    }
    parent->last_child = node;
    return node;
}

const char *parseArray(ParseState &ps, vekJson *item, const char *p, int depth) {
    if (depth >= VEK_JSON_MAX_DEPTH) return tooDeep(ps, p);
    item->type = VEK_JSON_ARRAY;
    p = skip(p + 1);
    if (*p == ']') return p + 1;
    for (;;) {
        vekJson *child = appendNew(item);
        if (child == nullptr) return exhausted(ps);
        p = parseValue(ps, child, p, depth + 1);
        if (p == nullptr) return nullptr;
        p = skip(p);
        if (*p != ',') break;
        p = skip(p + 1);
    }
    if (*p == ']') return p + 1;
    return fail(ps, p);
}

const char *parseObject(ParseState &ps, vekJson *item, const char *p, int depth) {
    if (depth >= VEK_JSON_MAX_DEPTH) return tooDeep(ps, p);
    item->type = VEK_JSON_DICT;
    p = skip(p + 1);
    if (*p == '}') return p + 1;
    for (;;) {
        vekJson *child = appendNew(item);
        if (child == nullptr) return exhausted(ps);
        p = parseString(ps, child, p);
        if (p == nullptr) return nullptr;
        child->key = child->str_val;
        child->str_val = nullptr;
        p = skip(p);
        if (*p != ':') return fail(ps, p);
        p = parseValue(ps, child, skip(p + 1), depth + 1);
        if (p == nullptr) return nullptr;
        p = skip(p);
        if (*p != ',') break;
        p = skip(p + 1);
    }
    if (*p == '}') return p + 1;
    return fail(ps, p);
}

// depth is the number of arrays and objects around item.
const char *parseValue(ParseState &ps, vekJson *item, const char *p, int depth) {
    if (std::strncmp(p, "null", 4) == 0) {
        item->type = VEK_JSON_NULL;
        return p + 4;
    }
    if (std::strncmp(p, "false", 5) == 0) {
        item->type = VEK_JSON_FALSE;
        return p + 5;
    }
    if (std::strncmp(p, "true", 4) == 0) {
        item->type = VEK_JSON_TRUE;
        item->int_val = 1;
        return p + 4;
    }
    switch (*p) {
    case '"': return parseString(ps, item, p);
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
        return parseNumber(item, p);
    case '[': return parseArray(ps, item, p, depth);
    case '{': return parseObject(ps, item, p, depth);
    default: return fail(ps, p);
    }
}

// ---- Printing ----

// Output text in one buffer from the engine's allocator. When a piece does not fit, the buffer is
// replaced by one of the next power of two that holds it, so printing stays linear in the output.
class PrintBuffer {
  public:
    explicit PrintBuffer(std::size_t size) : size_(size > 0 ? size : 1) {
        buf_ = static_cast<char *>(g_hooks.alloc(size_));
    }
    ~PrintBuffer() { release(buf_); }
    PrintBuffer(const PrintBuffer &) = delete;
    PrintBuffer &operator=(const PrintBuffer &) = delete;

    // Room for need more bytes; false (the buffer released) when it cannot be had.
    bool ensure(std::size_t need) {
        if (buf_ == nullptr) return false;
        if (need <= size_ - offset_) return true;
        if (need > SIZE_MAX / 2 - offset_) return drop();
        const std::size_t wanted = offset_ + need;
        std::size_t grown = 1;
        while (grown < wanted) grown <<= 1;
        auto *bigger = static_cast<char *>(g_hooks.alloc(grown));
        if (bigger == nullptr) return drop();
        std::memcpy(bigger, buf_, offset_);
        release(buf_);
        buf_ = bigger;
        size_ = grown;
        return true;
    }
    bool append(const char *text, std::size_t n) {
        if (!ensure(n)) return false;
        std::memcpy(buf_ + offset_, text, n);
        offset_ += n;
        return true;
    }
    bool put(char c) { return append(&c, 1); }
    bool tabs(int n) {
        if (n <= 0) return true;
        if (!ensure(static_cast<std::size_t>(n))) return false;
        std::memset(buf_ + offset_, '\t', static_cast<std::size_t>(n));
        offset_ += static_cast<std::size_t>(n);
        return true;
    }
    char *cursor() { return buf_ + offset_; }
    void advance(std::size_t n) { offset_ += n; }
    // The NUL-terminated text, handed to the caller; null when printing failed.
    char *finish() {
        if (!put('\0')) return nullptr;
        char *text = buf_;
        buf_ = nullptr;
        return text;
    }

  private:
    bool drop() {
        release(buf_);
        buf_ = nullptr;
        return false;
    }
    char *buf_ = nullptr;
    std::size_t size_;
    std::size_t offset_ = 0;
};

struct PrintStyle {
    bool formatted;
    char after_colon; // ' ' or '\t' after the colon of formatted members
};

// std::to_chars writes exactly what printf writes for "%d", "%.0f", "%e" and "%f" (both round the
// exact binary value), without printf's per-call cost: this is the inner loop of printing number
// arrays. Those texts stand whenever they read back as the node's value; where they would lose
// digits (1e-7, 1/3, DBL_MAX) the shortest text that reads back exactly is printed instead, with a
// fraction digit unless the node is an integer holding an integral value. JSON has no text for NaN
// and the infinities: they print as null.
bool printNumber(const vekJson *item, PrintBuffer &out) {
    char text[80];
    char *const last = text + sizeof text;
    const double d = item->dbl_val;
    if (!std::isfinite(d)) return out.append("null", 4);
    std::to_chars_result r{text, std::errc{}};
    if (d == 0.0) {
        *r.ptr++ = '0';
    } else if (std::fabs(static_cast<double>(item->int_val) - d) <= DBL_EPSILON && d <= INT_MAX &&
               d >= INT_MIN) {
        r = std::to_chars(text, last, item->int_val);
    } else if (std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1e60) {
        r = std::to_chars(text, last, d, std::chars_format::fixed, 0);
    } else if (std::fabs(d) < 1e-6 || std::fabs(d) > 1e9) {
        r = std::to_chars(text, last, d, std::chars_format::scientific, 6);
    } else {
        r = std::to_chars(text, last, d, std::chars_format::fixed, 6);
    }
    if (r.ec != std::errc{}) return false;
    std::size_t len = static_cast<std::size_t>(r.ptr - text);
    if (!jsonReadsBackAs(text, len, d, false)) {
        const bool fraction = kindOf(item) != VEK_JSON_INT || std::floor(d) != d;
        len = jsonShortestNumber(text, sizeof text, d, false, fraction);
        if (len == 0) return false;
    }
    return out.append(text, len);
}

bool printString(const char *text, PrintBuffer &out) {
    const std::size_t size = jsonStringSize(text);
    if (!out.ensure(size)) return false;
    putJsonString(out.cursor(), text);
    out.advance(size);
    return true;
}

bool printValue(const vekJson *item, int depth, PrintStyle style, PrintBuffer &out);

bool printArray(const vekJson *item, int depth, PrintStyle style, PrintBuffer &out) {
    if (depth >= VEK_JSON_MAX_DEPTH) return false;
    if (!out.put('[')) return false;
    for (const vekJson *child = item->first_child; child != nullptr; child = child->next) {
        if (child != item->first_child) {
            if (!(style.formatted ? out.append(", ", 2) : out.put(','))) return false;
        }
        if (!printValue(child, depth + 1, style, out)) return false;
    }
    return out.put(']');
}

bool printObject(const vekJson *item, int depth, PrintStyle style, PrintBuffer &out) {
    if (depth >= VEK_JSON_MAX_DEPTH) return false;
    if (item->first_child == nullptr) {
        if (!style.formatted) return out.append("{}", 2);
        return out.append("{\n", 2) && out.tabs(depth - 1) && out.put('}');
    }
    if (!out.put('{') || (style.formatted && !out.put('\n'))) return false;
    for (const vekJson *child = item->first_child; child != nullptr; child = child->next) {
        if (style.formatted && !out.tabs(depth + 1)) return false;
        if (!printString(child->key, out) || !out.put(':')) return false;
        if (style.formatted && !out.put(style.after_colon)) return false;
        if (!printValue(child, depth + 1, style, out)) return false;
        if (child->next != nullptr && !out.put(',')) return false;
        if (style.formatted && !out.put('\n')) return false;
    }
    return (!style.formatted || out.tabs(depth)) && out.put('}');
}

// depth is the number of arrays and objects around item.
bool printValue(const vekJson *item, int depth, PrintStyle style, PrintBuffer &out) {
    switch (kindOf(item)) {
    case VEK_JSON_NULL: return out.append("null", 4);
    case VEK_JSON_FALSE: return out.append("false", 5);
    case VEK_JSON_TRUE: return out.append("true", 4);
    case VEK_JSON_INT:
    case VEK_JSON_REAL: return printNumber(item, out);
    case VEK_JSON_STRING: return printString(item->str_val, out);
    case VEK_JSON_ARRAY: return printArray(item, depth, style, out);
    case VEK_JSON_DICT: return printObject(item, depth, style, out);
    default: return false;
    }
}

char *printTree(const vekJson *item, std::size_t initial, PrintStyle style) {
    if (item == nullptr) return nullptr;
    PrintBuffer out(initial);
    if (!printValue(item, 0, style, out)) return nullptr;
    return out.finish();
}

// ---- Tree operations ----

vekJson *childAt(const vekJson *array, int index) {
    if (array == nullptr || index < 0) return nullptr;
    vekJson *c = array->first_child;
    while (c != nullptr && index > 0) {
        c = c->next;
        --index;
    }
    return c;
}

vekJson *childWithKey(const vekJson *object, const char *key) {
    if (object == nullptr) return nullptr;
    vekJson *c = object->first_child;
    while (c != nullptr && !jsonSameKey(key, c->key)) c = c->next;
    return c;
}

void append(vekJson *parent, vekJson *item) {
    if (parent->first_child == nullptr) {
        parent->first_child = item;
        item->prev = nullptr;
    } else {
        vekJson *last = parent->last_child;
        if (last == nullptr) { // a hand-made tree may lack the tail link
            last = parent->first_child;
            while (last->next != nullptr) last = last->next;
        }
        last->next = item;
        item->prev = last;
    }
    parent->last_child = item;
}

void unlink(vekJson *parent, vekJson *c) {
    if (c->prev != nullptr) c->prev->next = c->next;
    if (c->next != nullptr) c->next->prev = c->prev;
    if (c == parent->first_child) parent->first_child = c->next;
    if (c == parent->last_child) parent->last_child = c->prev;
    c->prev = c->next = nullptr;
}

// Puts item where c is in parent's chain; c is unlinked, not freed.
void replace(vekJson *parent, vekJson *c, vekJson *item) {
    item->next = c->next;
    item->prev = c->prev;
    if (item->next != nullptr) item->next->prev = item;
    if (item->prev != nullptr) item->prev->next = item;
    if (c == parent->first_child) parent->first_child = item;
    if (c == parent->last_child) parent->last_child = item;
    c->prev = c->next = nullptr;
}

// Gives item an owned copy of key; false (item unchanged) when the copy cannot be made.
bool setOwnedKey(vekJson *item, const char *key) {
    char *copy = nullptr;
    if (key != nullptr && (copy = copyText(key)) == nullptr) return false;
    if (!(item->type & VEK_JSON_CONST_KEY)) release(item->key);
    item->key = copy;
    item->type &= ~VEK_JSON_CONST_KEY;
    return true;
}

vekJson *makeReference(const vekJson *item) {
    vekJson *ref = newNode();
    if (ref == nullptr) return nullptr;
    *ref = *item;
    ref->type |= VEK_JSON_REFERENCE;
    ref->key = nullptr;
    ref->next = ref->prev = nullptr;
    return ref;
}

vekJson *duplicate(const vekJson *item, bool recurse) {
    vekJson *copy = newNode();
    if (copy == nullptr) return nullptr;
    // The copy owns its key, so a constant key stops being one.
    copy->type = item->type & ~(VEK_JSON_REFERENCE | VEK_JSON_CONST_KEY);
    copy->int_val = item->int_val;
    copy->dbl_val = item->dbl_val;
    bool ok = true;
    if (item->str_val != nullptr) ok = (copy->str_val = copyText(item->str_val)) != nullptr;
    if (ok && item->key != nullptr) ok = (copy->key = copyText(item->key)) != nullptr;
    for (const vekJson *c = item->first_child; ok && recurse && c != nullptr; c = c->next) {
        vekJson *child = duplicate(c, true);
        if (child == nullptr) {
            ok = false;
        } else {
            append(copy, child);
        }
    }
    if (!ok) {
        deleteChain(copy);
        return nullptr;
    }
    return copy;
}

template <typename T>
vekJson *numberArray(const T *numbers, int count) {
    if (numbers == nullptr && count > 0) return nullptr;
    vekJson *array = vekJsonCreateArray();
    for (int i = 0; array != nullptr && i < count; i++) {
        vekJson *n = vekJsonCreateNumber(static_cast<double>(numbers[i]));
        if (n == nullptr) {
            deleteChain(array);
            return nullptr;
        }
        append(array, n);
    }
    return array;
}

vekJson *createKind(int kind) {
    vekJson *node = newNode();
    if (node != nullptr) node->type = kind;
    return node;
}

const char *shortEscape(unsigned char c) {
    switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    default: return nullptr;
    }
}

} // namespace

std::size_t jsonStringSize(const char *text) noexcept {
    std::size_t size = 2;
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        size += shortEscape(c) != nullptr ? 2 : (c < 32 ? 6 : 1);
    }
    return size;
}

void jsonRelease(void *p) noexcept { release(p); }

bool jsonSameKey(const char *a, const char *b) noexcept {
    if (a == nullptr || b == nullptr) return a == b;
    for (;; ++a, ++b) {
        if (asciiLower(*a) != asciiLower(*b)) return false;
        if (*a == '\0') return true;
    }
}

char *putJsonString(char *out, const char *text) noexcept {
    *out++ = '"';
    for (const char *p = text != nullptr ? text : ""; *p != '\0'; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (const char *esc = shortEscape(c)) {
            *out++ = esc[0];
            *out++ = esc[1];
        } else if (c < 32) {
            static constexpr char kHex[] = "0123456789abcdef";
            *out++ = '\\';
            *out++ = 'u';
            *out++ = '0';
            *out++ = '0';
            *out++ = kHex[c >> 4];
            *out++ = kHex[c & 0xF];
        } else {
            *out++ = static_cast<char>(c);
        }
    }
    *out++ = '"';
    return out;
}

JsonParsed jsonParse(const char *text, const char **parseEnd, bool requireEnd) noexcept {
    ParseState ps;
    if (text == nullptr) return {};
    vekJson *root = newNode();
    if (root == nullptr) return {nullptr, nullptr, true};
    const char *end = parseValue(ps, root, skip(text), 0);
    if (end != nullptr && requireEnd) {
        end = skip(end);
        if (*end != '\0') end = fail(ps, end);
    }
    if (end == nullptr) {
        deleteChain(root);
        return {nullptr, ps.errorAt, ps.noMemory, ps.tooDeep, ps.errorAt != nullptr && ps.errorAt == ps.stringEnd};
    }
    if (parseEnd != nullptr) *parseEnd = end;
    return {root};
}

} // namespace vek::detail

using namespace vek::detail;

extern "C" {

vekJson *vekJsonParse(const char *value) { return vekJsonParseWithOpts(value, nullptr, 0); }

vekJson *vekJsonParseWithOpts(const char *value, const char **return_parse_end, int require_null_terminated) {
    g_error_pos.store(nullptr, std::memory_order_relaxed);
    const JsonParsed parsed = jsonParse(value, return_parse_end, require_null_terminated != 0);
    if (parsed.errorAt != nullptr) g_error_pos.store(parsed.errorAt, std::memory_order_relaxed);
    return parsed.tree;
}

const char *vekJsonGetErrorPos(void) { return g_error_pos.load(std::memory_order_relaxed); }

char *vekJsonPrint(const vekJson *item) { return printTree(item, 256, {true, ' '}); }

char *vekJsonPrintUnformatted(const vekJson *item) { return printTree(item, 256, {false, ' '}); }

char *vekJsonPrintBuffered(const vekJson *item, int prebuffer, int fmt) {
    if (prebuffer < 0) return nullptr;
    return printTree(item, static_cast<std::size_t>(prebuffer), {fmt != 0, '\t'});
}

void vekJsonMinify(char *json) {
    if (json == nullptr) return;
    char *into = json;
    while (*json != '\0') {
        const char c = *json;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            ++json;
        } else if (c == '/' && json[1] == '/') {
            while (*json != '\0' && *json != '\n') ++json;
        } else if (c == '/' && json[1] == '*') {
            json += 2;
            while (*json != '\0' && !(json[0] == '*' && json[1] == '/')) ++json;
            if (*json != '\0') json += 2; // an unclosed comment runs to the end of the text
        } else if (c == '"') {
            *into++ = *json++;
            while (*json != '\0' && *json != '"') {
                if (*json == '\\' && json[1] != '\0') *into++ = *json++;
                *into++ = *json++;
            }
            if (*json != '\0') *into++ = *json++;
        } else {
            *into++ = *json++;
        }
    }
    *into = '\0';
}

vekJson *vekJsonCreateNull(void) { return createKind(VEK_JSON_NULL); }
vekJson *vekJsonCreateTrue(void) { return createKind(VEK_JSON_TRUE); }
vekJson *vekJsonCreateFalse(void) { return createKind(VEK_JSON_FALSE); }
vekJson *vekJsonCreateBool(int b) { return createKind(b ? VEK_JSON_TRUE : VEK_JSON_FALSE); }
vekJson *vekJsonCreateArray(void) { return createKind(VEK_JSON_ARRAY); }
vekJson *vekJsonCreateObject(void) { return createKind(VEK_JSON_DICT); }

vekJson *vekJsonCreateNumber(double num) {
    vekJson *node = createKind(VEK_JSON_REAL);
    if (node != nullptr) {
        node->dbl_val = num;
        node->int_val = saturatedInt(num);
    }
    return node;
}

vekJson *vekJsonCreateString(const char *string) {
    vekJson *node = createKind(VEK_JSON_STRING);
    if (node != nullptr && string != nullptr && (node->str_val = copyText(string)) == nullptr) {
        deleteChain(node);
        return nullptr;
    }
    return node;
}

vekJson *vekJsonCreateIntArray(const int *numbers, int count) { return numberArray(numbers, count); }
vekJson *vekJsonCreateFloatArray(const float *numbers, int count) { return numberArray(numbers, count); }
vekJson *vekJsonCreateDoubleArray(const double *numbers, int count) { return numberArray(numbers, count); }

vekJson *vekJsonCreateStringArray(const char **strings, int count) {
    if (strings == nullptr && count > 0) return nullptr;
    vekJson *array = vekJsonCreateArray();
    for (int i = 0; array != nullptr && i < count; i++) {
        vekJson *s = vekJsonCreateString(strings[i]);
        if (s == nullptr) {
            deleteChain(array);
            return nullptr;
        }
        append(array, s);
    }
    return array;
}

void vekJsonDelete(vekJson *c) { deleteChain(c); }

int vekJsonGetArraySize(const vekJson *array) {
    int n = 0;
    for (const vekJson *c = array != nullptr ? array->first_child : nullptr; c != nullptr; c = c->next) n++;
    return n;
}

vekJson *vekJsonGetArrayItem(const vekJson *array, int item) { return childAt(array, item); }

vekJson *vekJsonGetObjectItem(const vekJson *object, const char *string) {
    return childWithKey(object, string);
}

void vekJsonAddItemToArray(vekJson *array, vekJson *item) {
    if (array != nullptr && item != nullptr) append(array, item);
}

void vekJsonAddItemToObject(vekJson *object, const char *string, vekJson *item) {
    if (object == nullptr || item == nullptr) return;
    if (setOwnedKey(item, string)) append(object, item);
}

void vekJsonAddItemToObjectCS(vekJson *object, const char *string, vekJson *item) {
    if (object == nullptr || item == nullptr) return;
    if (!(item->type & VEK_JSON_CONST_KEY)) release(item->key);
    item->key = const_cast<char *>(string);
    item->type |= VEK_JSON_CONST_KEY;
    append(object, item);
}

void vekJsonAddItemReferenceToArray(vekJson *array, vekJson *item) {
    if (array == nullptr || item == nullptr) return;
    if (vekJson *ref = makeReference(item)) append(array, ref);
}

void vekJsonAddItemReferenceToObject(vekJson *object, const char *string, vekJson *item) {
    if (object == nullptr || item == nullptr) return;
    vekJson *ref = makeReference(item);
    if (ref == nullptr) return;
    if (setOwnedKey(ref, string)) {
        append(object, ref);
    } else {
        release(ref);
    }
}

vekJson *vekJsonDetachItemFromArray(vekJson *array, int which) {
    vekJson *c = childAt(array, which);
    if (c != nullptr) unlink(array, c);
    return c;
}

void vekJsonDeleteItemFromArray(vekJson *array, int which) {
    deleteChain(vekJsonDetachItemFromArray(array, which));
}

vekJson *vekJsonDetachItemFromObject(vekJson *object, const char *string) {
    vekJson *c = childWithKey(object, string);
    if (c != nullptr) unlink(object, c);
    return c;
}

void vekJsonDeleteItemFromObject(vekJson *object, const char *string) {
    deleteChain(vekJsonDetachItemFromObject(object, string));
}

void vekJsonInsertItemInArray(vekJson *array, int which, vekJson *newitem) {
    if (array == nullptr || newitem == nullptr) return;
    vekJson *c = childAt(array, which < 0 ? 0 : which);
    if (c == nullptr) {
        append(array, newitem);
        return;
    }
    newitem->next = c;
    newitem->prev = c->prev;
    c->prev = newitem;
    if (newitem->prev != nullptr) {
        newitem->prev->next = newitem;
    } else {
        array->first_child = newitem;
    }
}

void vekJsonReplaceItemInArray(vekJson *array, int which, vekJson *newitem) {
    if (newitem == nullptr) return;
    vekJson *c = childAt(array, which);
    if (c == nullptr) return;
    replace(array, c, newitem);
    deleteChain(c);
}

void vekJsonReplaceItemInObject(vekJson *object, const char *string, vekJson *newitem) {
    if (newitem == nullptr) return;
    vekJson *c = childWithKey(object, string);
    if (c == nullptr || !setOwnedKey(newitem, string)) return;
    replace(object, c, newitem);
    deleteChain(c);
}

vekJson *vekJsonDuplicate(const vekJson *item, int recurse) {
    return item != nullptr ? duplicate(item, recurse != 0) : nullptr;
}

void vekJsonInitHooks(vekJsonHooks *hooks) {
    if (hooks == nullptr) {
        g_hooks = {std::malloc, std::free};
        return;
    }
    g_hooks.alloc = hooks->malloc_fn != nullptr ? hooks->malloc_fn : std::malloc;
    g_hooks.release = hooks->free_fn != nullptr ? hooks->free_fn : std::free;
}

} // extern "C"
