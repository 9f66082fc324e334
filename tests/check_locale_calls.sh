#!/bin/sh
# Fails when code of the library or of the Python module formats or parses a floating-point number
# with the C library's locale-dependent functions anywhere but in the locale-free helpers,
# src/core/detail/ctext.hpp (with ctext.cpp): a host that set a comma-decimal locale would get
# other bytes in the library's files, and its files would read back as other values.
#
# Flagged outside the helpers:
# - a floating-point conversion (%f %F %e %E %g %G %a %A with any flags, width, precision and
#   length) in the format of a printf or scanf function of the C library (printf, fprintf,
#   sprintf, snprintf, dprintf, scanf, fscanf, sscanf, zlib's gzprintf);
# - a call of one of those whose format is not written at the call (a variable, a parameter):
#   what it formats is known only when it runs;
# - a call of their va_list forms (vsnprintf, vfprintf, vfscanf, ...), for the same reason;
# - a call of strtod, strtof, strtold, atof, std::stod, std::stof or std::stold.
# A format handed to any other function (vekError, the library's own formatters) ends in one of
# these calls or in a helper, so that the rules above see every way to the C library.
#
# It also fails on letter case and character classes of the locale (tolower, toupper, strcasecmp,
# strncasecmp, strcasestr, the is... classes and their wide forms, called or named) anywhere but in
# vekUpperString and vekLowerString (src/core/vekString.cpp), which map bytes as the platform does:
# under tr_TR 'I' does not lower to 'i', so that names, extensions and keys are folded with the
# ASCII helpers of src/core/detail/ascii.hpp instead. isdigit and isxdigit are left alone: the C
# standard gives them the same digits in every locale; the _l forms name their locale.
set -eu
root="$1"
cd "$root"
exec perl - <<'PERL'
use strict;
use warnings;

my $helpers = qr{^src/core/detail/ctext\.(hpp|cpp)$};
# The C library's formatters and scanners with the position of their format argument.
my %family = (printf => 0, scanf => 0, fprintf => 1, sprintf => 1, dprintf => 1, fscanf => 1,
              sscanf => 1, gzprintf => 1, snprintf => 2);
my $parse = qr/^(strto(d|f|ld)(_l)?|atof|sto(d|f|ld))$/;
my $vform = qr/^(v(f|s|sn|d|as)?printf|v(f|s)?scanf|gzvprintf)$/;
my $ctype = qr/^(to(lower|upper)|towlower|towupper|strn?casecmp|strcasestr|wcsn?casecmp|is(alnum|alpha|blank|cntrl|graph|lower|print|punct|space|upper)|isw(alnum|alpha|blank|cntrl|digit|graph|lower|print|punct|space|upper|xdigit|ctype))$/;
# The calls of the locale's case that a file may make, and only those: what the platform's
# conversion of vekUpperString and vekLowerString takes.
my %caseAllowed = ('src/core/vekString.cpp' => 'tolower toupper');

# A floating-point conversion in a literal's text ("%%" is a percent sign, not a conversion).
sub hasFloatConversion {
    my ($s) = @_;
    while ($s =~ /%(%|(?:\d+\$)?[-+ #0']*(?:\d+|\*)?(?:\.(?:\d+|\*)?)?(?:hh|h|ll|l|L|q|j|z|t)?(.))/gs) {
        next if $1 eq '%';
        return 1 if defined $2 && $2 =~ /[fFeEgGaA]/;
    }
    return 0;
}

# The findings in one source text, each "line: what".
sub scan {
    my ($text) = @_;
    my @found;
    # The open brackets: the function a '(' calls ('' for none), the argument it is at, whether
    # that argument has held a literal, the line of the call.
    my @open;
    my ($prev, $prevName, $line) = ('', '', 1);
    my $endArgument = sub {
        my ($o) = @_;
        my $at = $family{$o->{name}};
        push @found, "$o->{line}: $o->{name}( with a format not written at the call"
            if defined $at && $o->{arg} == $at && !$o->{literal};
    };
    while ($text =~ m{\G(?:(\s+)|(//[^\n]*)|(/\*.*?\*/)|(R"([^(\s]*)\(.*?\)\5")|("(?:[^"\\\n]|\\.)*")|('(?:[^'\\\n]|\\.)*')|([A-Za-z_]\w*)|(.))}gsc) {
        my $tok = $&;
        my $at = $line;
        $line += ($tok =~ tr/\n//);
        next if defined $1 || defined $2 || defined $3 || defined $7;
        if (defined $4 || defined $6) {
            if (@open) {
                my $o = $open[-1];
                $o->{literal} = 1;
                push @found, "$at: $tok" if defined $family{$o->{name}} && hasFloatConversion($tok);
            }
            $prev = 'literal';
            next;
        }
        if (defined $8) {
            push @found, "$at: $tok, the locale's letter case or class" if $tok =~ $ctype;
            $prev = $prevName = $tok;
            next;
        }
        if ($tok eq '(' || $tok eq '[' || $tok eq '{') {
            my $name = ($tok eq '(' && $prev eq $prevName) ? $prevName : '';
            push @found, "$at: $name(" if $name =~ $parse || $name =~ $vform;
            push @open, {name => $name, arg => 0, literal => 0, line => $at};
        } elsif ($tok eq ')' || $tok eq ']' || $tok eq '}') {
            $endArgument->(pop @open) if @open;
        } elsif ($tok eq ',' && @open) {
            my $o = $open[-1];
            $endArgument->($o);
            $o->{arg}++;
            $o->{literal} = 0;
        }
        $prev = $tok;
    }
    return @found;
}

sub slurp {
    my ($path) = @_;
    open(my $fh, '<', $path) or die "$path: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    return $text;
}

# The pattern must find what it is meant to find, or it finds nothing: a sample of each fault, and
# sound code it must leave alone.
my $faults = <<'CODE';
std::printf("%d pixels of %5.2lf\n", n, v);
std::fprintf(fp,
             "%s %-+#012.*Le" "\n", s, 3, x);
std::snprintf(buf, sizeof buf, kFormat, v);
if (std::fscanf(fp, "%d %lf", &n, &v) != 2) return;
sscanf(text, "%*f %4A", &x);
x = std::strtod(text, nullptr); y = atof(text); z = std::stof(s);
std::vsnprintf(buf, size, format, ap);
gzprintf(gz, n > 1 ? "%d %G\n" : "%d\n", n, v);
c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
if (strcasecmp(name + n - 4, ".zip") == 0 || strncasecmp(a, b, 3) == 0) return;
std::transform(s.begin(), s.end(), s.begin(), ::toupper); while (isspace(*p)) p++;
if (std::isupper(c) || iswalpha(w)) return;
CODE
my $clean = <<'CODE';
std::printf("%d%% of %s, %c\n", n, name, c);
std::snprintf(buf, sizeof buf, "%s: %" PRId64 "\n", name, count(a, "%f", b));
std::fprintf(fp, n > 1 ? "%d items\n" : "%d item\n", n);
vek::detail::printC(fp, "%f %e\n", x, y);
vekError("Value %g of %s", fn, v, key);
// std::printf("%f", x); strtod(text)
/* std::sscanf(text, "%f", &x); */
const char quote = '"'; std::puts("\"%lf\"");
c = asciiLower(c); if (std::isdigit(c) || isxdigit(c) || endsWithIgnoringCase(s, ".Z")) return;
const char *word = "tolower"; // isspace(c)
CODE
my @seen = scan($faults);
my @wrong = scan($clean);
my @expected = (1, 3, 4, 5, 6, 7, 7, 7, 8, 9, 10, 11, 11, 12, 12, 13, 13);
if (join(' ', map { /^(\d+)/ } @seen) ne join(' ', @expected) || @wrong) {
    print "the pattern misses faults or flags sound code:\n", map("  fault $_\n", @seen), map("  clean $_\n", @wrong);
    exit 1;
}

my @files = split /\n/, `find src python/ext python/runtime -type f \\( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \\) 2>/dev/null | sort`;
my (@bad, $inHelpers);
$inHelpers = 0;
for my $f (@files) {
    my @hits = scan(slurp($f));
    if (exists $caseAllowed{$f}) {
        my @case = grep { /the locale's letter case/ } @hits;
        my $names = join(' ', sort map { /^\d+: (\w+)/ } @case);
        if ($names ne $caseAllowed{$f}) {
            push @bad, map("$f:$_", @case);
            push @bad, "$f: expected exactly the calls $caseAllowed{$f}, found '$names'";
        }
        @hits = grep { !/the locale's letter case/ } @hits;
    }
    if ($f =~ $helpers) {
        $inHelpers += @hits;
    } else {
        push @bad, map("$f:$_", @hits);
    }
}
if (@bad) {
    print "floating-point numbers formatted or parsed outside src/core/detail/ctext.hpp, or letter case or",
          " classes of the locale outside vekUpperString and vekLowerString:\n", map("$_\n", @bad);
    exit 1;
}
# The helpers' own calls are what the pattern flags elsewhere.
if ($inHelpers < 6) {
    print "the pattern finds $inHelpers calls in the helpers themselves, fewer than they make\n";
    exit 1;
}
print "locale-free numbers and letter case ok: $inHelpers calls in the helpers, none elsewhere\n";
PERL
