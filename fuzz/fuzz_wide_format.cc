// The printf-style formatter. The input describes a format (literal text and
// conversions with flags, width, precision and length) and the arguments;
// every conversion gets an argument of exactly the type it reads, so only
// calls that keep the formatter's contract run. The output must stay within
// its buffer and be the same, up to the cut, at any capacity.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "text/wide_format.h"

using cx::fuzz::check;

namespace {

enum class Kind { int_, long_, long_long, size, ptrdiff, intmax, double_, long_double, pointer };

struct Arg {
    Kind kind = Kind::int_;
    uint64_t bits = 0;
    const void *pointer = nullptr;
};

// Argument slots of one call; each instantiation of the dispatch below is
// one sequence of types, so the count stays small.
constexpr size_t kMaxArgs = 3;

constexpr const char *kLengths[] = {"", "hh", "h", "l", "ll", "w", "I64", "I32", "I", "z", "j", "t", "L"};
constexpr char kConversions[] = "sScCdiuxXopfFeEgGaAn%ky";

// The type a conversion reads for its length, as the formatter's contract
// gives it; none for a conversion that takes no argument.
bool argument_kind(char conv, std::string_view len, Kind &kind) {
    switch (conv) {
        case 's':
        case 'S':
        case 'p':
        case 'n':
            kind = Kind::pointer;
            return true;
        case 'c':
        case 'C':
            kind = Kind::int_;
            return true;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            kind = len == "L" ? Kind::long_double : Kind::double_;
            return true;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            bool is_signed = conv == 'd' || conv == 'i';
            if (len == "l")
                kind = Kind::long_;
            else if (len == "ll" || len == "I64")
                kind = Kind::long_long;
            else if (len == "I" || len == "z")
                kind = is_signed ? Kind::ptrdiff : Kind::size;
            else if (len == "j")
                kind = Kind::intmax;
            else if (len == "t")
                kind = Kind::ptrdiff;
            else
                kind = Kind::int_;
            return true;
        }
        default:
            return false;
    }
}

struct Case {
    std::string format;  // narrow spelling; the wide format has the same units
    std::vector<Arg> args;
    std::vector<std::u16string> strings;  // each ends in at least two zero units
};

// Text that the formatter reads as a string of either width: the bytes,
// then zeros enough for a terminator both ways.
const void *add_string(Case &c, cx::fuzz::Reader &in) {
    size_t len = in.byte() % 24;
    std::u16string s(len / 2 + 2, u'\0');
    for (size_t i = 0; i < len; ++i) reinterpret_cast<unsigned char *>(s.data())[i] = in.byte();
    c.strings.push_back(std::move(s));
    return c.strings.back().data();
}

void add_number(std::string &format, cx::fuzz::Reader &in, size_t max_digits) {
    size_t digits = in.byte() % (max_digits + 1);
    for (size_t i = 0; i < digits; ++i) format.push_back(static_cast<char>('0' + in.byte() % 10));
}

Case build_case(cx::fuzz::Reader &in) {
    Case c;
    c.strings.reserve(kMaxArgs);  // the pointers into them must stay put
    static int target = 0;
    while (in.left() > 0 && c.format.size() < 200) {
        uint8_t token = in.byte();
        if (token % 4 == 0) {
            size_t len = in.byte() % 8;
            for (size_t i = 0; i < len; ++i) {
                char ch = static_cast<char>(in.byte());
                c.format.push_back(ch == '%' || ch == 0 ? 'q' : ch);
            }
            continue;
        }
        uint8_t flags = in.byte();
        std::string_view len = kLengths[in.byte() % std::size(kLengths)];
        char conv = kConversions[in.byte() % (sizeof kConversions - 1)];
        // Floating conversions go to the C library, whose time and memory
        // grow with width and precision (a precision of 10^9 takes seconds
        // and gigabytes): keep those to sizes a log line could have.
        bool floating = std::string_view("fFeEgGaA").find(conv) != std::string_view::npos;
        size_t max_digits = floating ? 4 : 9;
        auto star = [&] {
            auto v = static_cast<int32_t>(in.u32());
            return static_cast<uint32_t>(floating ? v % 10000 : v);
        };
        std::string spec = "%";
        for (int bit = 0; bit < 5; ++bit)
            if (flags & (1 << bit)) spec.push_back("-+ #0"[bit]);
        std::vector<Arg> needs;
        if (flags & 0x20) {
            spec.push_back('*');
            needs.push_back({Kind::int_, star(), nullptr});
        } else {
            add_number(spec, in, max_digits);
        }
        if (flags & 0x40) {
            spec.push_back('.');
            if (flags & 0x80) {
                spec.push_back('*');
                needs.push_back({Kind::int_, star(), nullptr});
            } else {
                add_number(spec, in, max_digits);
            }
        }
        spec.append(len);
        spec.push_back(conv);
        Kind kind;
        if (argument_kind(conv, len, kind)) {
            Arg arg{kind, 0, nullptr};
            if (kind == Kind::pointer) {
                // A null string prints "(null)"; %p and %n take any pointer.
                bool string = conv == 's' || conv == 'S';
                if (!string)
                    arg.pointer = &target;
                else if ((in.byte() & 7) != 0 && c.strings.size() < kMaxArgs)
                    arg.pointer = add_string(c, in);
            } else {
                arg.bits = uint64_t{in.u32()} | uint64_t{in.u32()} << 32;
            }
            needs.push_back(arg);
        }
        if (c.args.size() + needs.size() > kMaxArgs) continue;
        c.format += spec;
        c.args.insert(c.args.end(), needs.begin(), needs.end());
    }
    return c;
}

double as_double(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

template <typename T>
struct Target {
    T *out;
    size_t cap;
    const T *format;
    template <typename... A>
    size_t run(A... a) const {
        return cx::text::format(out, cap, format, a...);
    }
};

template <typename T, typename... A>
size_t dispatch(const Target<T> &t, const std::vector<Arg> &args, size_t k, A... a) {
    if (k == args.size()) return t.run(a...);
    if constexpr (sizeof...(A) < kMaxArgs) {
        const Arg &arg = args[k];
        switch (arg.kind) {
            case Kind::int_:
                return dispatch(t, args, k + 1, a..., static_cast<int>(arg.bits));
            case Kind::long_:
                return dispatch(t, args, k + 1, a..., static_cast<long>(arg.bits));
            case Kind::long_long:
                return dispatch(t, args, k + 1, a..., static_cast<long long>(arg.bits));
            case Kind::size:
                return dispatch(t, args, k + 1, a..., static_cast<size_t>(arg.bits));
            case Kind::ptrdiff:
                return dispatch(t, args, k + 1, a..., static_cast<ptrdiff_t>(arg.bits));
            case Kind::intmax:
                return dispatch(t, args, k + 1, a..., static_cast<intmax_t>(arg.bits));
            case Kind::double_:
                return dispatch(t, args, k + 1, a..., as_double(arg.bits));
            case Kind::long_double:
                return dispatch(t, args, k + 1, a..., static_cast<long double>(as_double(arg.bits)));
            case Kind::pointer:
                return dispatch(t, args, k + 1, a..., arg.pointer);
        }
    }
    check(false, "more arguments than the dispatch takes");
    return 0;
}

template <typename T>
void run_case(const Case &c, size_t cap) {
    std::basic_string<T> format;
    for (char ch : c.format) format.push_back(static_cast<T>(static_cast<unsigned char>(ch)));
    // Exactly cap units, so that a write past them is an overflow.
    std::unique_ptr<T[]> small(new T[cap]);
    size_t n = dispatch(Target<T>{small.get(), cap, format.c_str()}, c.args, 0);
    if (cap == 0) {
        check(n == 0, "wrote into a buffer of no units");
        return;
    }
    check(n < cap, "wrote past the capacity");
    check(small[n] == T(0), "no terminator after the output");

    // Allocated once: a fresh block of this size per run costs more than the run.
    constexpr size_t kLarge = size_t{1} << 16;
    static T *large = new T[kLarge];
    size_t whole = dispatch(Target<T>{large, kLarge, format.c_str()}, c.args, 0);
    check(n <= whole && std::memcmp(small.get(), large, n * sizeof(T)) == 0,
          "a smaller buffer got other output than a larger one");
    size_t room = cap - 1 < whole ? cap - 1 : whole;
    // A cut may give back the units of one incomplete character.
    size_t slack = sizeof(T) == 1 ? 3 : 1;
    check(n + slack >= room, "output cut shorter than a whole character");
    if (whole < cap) check(n == whole, "output that fits was cut");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) { return 0; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    cx::fuzz::Reader in(data, size);
    uint8_t mode = in.byte();
    size_t cap = in.byte();
    if (mode & 2) cap *= 16;
    Case c = build_case(in);
    if (mode & 1)
        run_case<char16_t>(c, cap);
    else
        run_case<char>(c, cap);
    return 0;
}
