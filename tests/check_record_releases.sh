#!/bin/sh
# Fails when the Python module releases a record or block that its objects may refer to anywhere but
# in rt::dispose (python/runtime/record_pointer.cpp), which makes every object of that address, and
# every view read through one, stale before the memory goes: a record freed another way leaves
# objects that read freed memory instead of refusing to be used.
#
# Usage: check_record_releases.sh <source root> [<build folder of the module>]; the build folder's
# generated entries (python/*_generated/*.cpp) are checked too when it is given.
#
# A release is a function of the runtime's Release form, `void f(void *, Py_ssize_t)` (a named
# function, a template or a lambda: the release of a class's records in its destructor entry, of a
# type without a class, of a plain block, of a retired member), or a value of the type `Release`.
# Flagged, in the runtime (python/runtime), the bodies (python/ext) and the generated entries:
# - a call of a release anywhere but in the body of dispose: elsewhere releases are only handed on
#   (to dispose, retire, fromOwned, a Replacing's letGo);
# - in the generated entries, a library destroyer (vekDestroy...) or free() outside the body of a
#   release: a destructor entry hands its class's release to dispose;
# - in the runtime and the bodies, a library destroyer, free() or realloc() given what a record holds
#   (an argument that reaches through '->' or '.'): a body lets go of a member through its Replacing
#   (letGo, regrow), which retires it. Records a body made for itself and never handed out are its own
#   to release.
set -eu
root="$1"
build="${2:-}"
cd "$root"
BUILD="$build" exec perl - <<'PERL'
use strict;
use warnings;

# The source with comments and string and character literals blanked (line breaks kept), so that
# what looks like code in them is not taken for code.
sub code {
    my ($text) = @_;
    $text =~ s{(//[^\n]*)|(/\*.*?\*/)|(R"([^(\s]*)\(.*?\)\4")|("(?:[^"\\\n]|\\.)*")|('(?:[^'\\\n]|\\.)*')}{
        my $m = $&;
        my $keep = ($5 // $6) ? substr($m, 0, 1) . substr($m, -1) : '';
        (my $blank = $m) =~ s/[^\n]/ /g;
        $keep ? substr($m, 0, 1) . substr($blank, 1, -1) . substr($m, -1) : $blank;
    }gse;
    return $text;
}

# The offset just past the brace that closes the one at $open.
sub closing {
    my ($text, $open) = @_;
    my $depth = 0;
    for (my $i = $open; $i < length $text; ++$i) {
        my $c = substr($text, $i, 1);
        ++$depth if $c eq '{';
        if ($c eq '}' && --$depth == 0) {
            return $i + 1;
        }
    }
    return length $text;
}

# The parameter list of the Release form.
my $releaseForm = qr{\(\s*void\s*\*\s*(?:\w+)?\s*,\s*(?:\[\[\s*maybe_unused\s*\]\]\s*)?Py_ssize_t\b(?:\s*\w+)?\s*\)};

# The names of the named releases defined or declared in a text.
sub releaseNames {
    my ($text) = @_;
    my %names;
    $names{$1} = 1 while $text =~ /\bvoid\s+(\w+)\s*$releaseForm/g;
    $names{$1} = 1 while $text =~ /\bRelease\s+(\w+)/g;
    return %names;
}

# Blanks the bodies of releases (named ones, lambdas of the form, and dispose when $dispose): what
# happens inside them is their own business. Returns the text and the number of dispose bodies.
sub withoutBodies {
    my ($text, $dispose) = @_;
    my $found = 0;
    my @spans;
    while ($text =~ /(?:\bvoid\s+\w+\s*$releaseForm|\[\s*\]\s*$releaseForm)\s*\{/g) {
        push @spans, [$+[0] - 1, closing($text, $+[0] - 1)];
    }
    if ($dispose) {
        while ($text =~ /\bvoid\s+dispose\s*\(\s*void\s*\*\s*\w+\s*,\s*Release\s+\w+\s*,\s*Py_ssize_t\s+\w+\s*\)\s*\{/g) {
            push @spans, [$+[0] - 1, closing($text, $+[0] - 1)];
            ++$found;
        }
    }
    for my $s (sort { $b->[0] <=> $a->[0] } @spans) {
        my $part = substr($text, $s->[0], $s->[1] - $s->[0]);
        $part =~ s/[^\n]/ /g;
        substr($text, $s->[0], $s->[1] - $s->[0]) = $part;
    }
    return ($text, $found);
}

sub lineAt {
    my ($text, $at) = @_;
    return 1 + (substr($text, 0, $at) =~ tr/\n//);
}

# The findings in one file's code ($generated: an entry file of the generator), each "line: what";
# %releases are the names of the releases of every file scanned.
sub scan {
    my ($text, $generated, $releases, $dispose) = @_;
    my @found;
    my ($bare, undef) = withoutBodies($text, $dispose);
    my $names = join('|', map { quotemeta } sort keys %$releases);
    # Calls of a release: its name (a template's arguments may follow) and an argument list, not
    # after a type (a definition or declaration), '.' or '->' (another type's member).
    while ($bare =~ /(?<![\w.>])(?<!->)\b($names)\s*(?:<[^;(){}]*>)?\s*\((?!\s*\*)/g) {
        my ($name, $at) = ($1, $-[0]);
        my $before = substr($bare, 0, $at);
        next if $before =~ /\b(?:void|Release)\s*\**\s*$/;
        push @found, lineAt($bare, $at) . ": $name(, a release called outside dispose";
    }
    while ($bare =~ /->\s*release\s*\(/g) {
        push @found, lineAt($bare, $-[0]) . ": ->release(, a release called outside dispose";
    }
    while ($bare =~ /\b(vekDestroy\w*|free|realloc)\s*\(/g) {
        my ($name, $at, $from) = ($1, $-[0], $+[0]);
        next if substr($bare, 0, $at) =~ /(?:\.|->)\s*$/; # a member of that name
        my $end = $from;
        for (my $depth = 1; $end < length $bare && $depth > 0; ++$end) {
            my $c = substr($bare, $end, 1);
            ++$depth if $c eq '(';
            --$depth if $c eq ')';
        }
        my $args = substr($bare, $from, $end - $from - 1);
        if ($generated) {
            next if $name eq 'realloc';
            push @found, lineAt($bare, $at) . ": $name(, a record released outside a release handed to dispose";
        } elsif ($args =~ /->|\.\s*[A-Za-z_]/) {
            push @found, lineAt($bare, $at) . ": $name($args), what a record holds released outside dispose";
        }
    }
    return @found;
}

# The pattern must find what it is meant to find, or it finds nothing: a sample of each fault, and
# sound code it must leave alone (both read as runtime code, then the generated sample as an entry).
my $faults = code(<<'CODE');
void releaseBlock(void *block, Py_ssize_t) { std::free(block); }
void gone(RecordPointer *rp) { rp->release(rp->ptr, rp->count); }
void retire(void *record, Release release, Py_ssize_t count) { release(record, count); }
PyObject *f(Replacing<vekImage> img) { releaseBlock(img->val, 0); return none(); }
PyObject *g(vekImageForest *f) { vekDestroyImage(&f->label); std::free(f->img->val); return none(); }
void h(vekImage *img) { img->val = static_cast<int *>(std::realloc(img->val, 4)); }
void k(void *p) { releaseRecord<vekImage, vekDestroyImage>(p, 0); }
CODE
my $clean = code(<<'CODE');
void releaseBlock(void *block, Py_ssize_t) { std::free(block); }
void dispose(void *record, Release release, Py_ssize_t count) {
    invalidate(record);
    release(record, count);
}
void retire(void *record, Release release, Py_ssize_t count = 0);
PyObject *f(Replacing<vekImage> img) { img.letGo(old, releaseBlock); dispose(p, &releaseBlock); return none(); }
void g() { vekImage *img = vekCreateImage(2, 2, 1); vekDestroyImage(&img); std::free(copy); ptr.release(); }
auto fn = [](void *r, Py_ssize_t) { auto *record = static_cast<vekSet *>(r); vekDestroySet(&record); };
const int release = rt::toReleased(args, &a0, t, info); if (release < 0) return nullptr; // release(x)
const char *text = "releaseBlock(p, 0); vekDestroyImage(&f->label)";
CODE
my $generatedFault = code(<<'CODE');
PyObject *e_delete_Image(PyObject *, PyObject *args) {
    vekImage *record = static_cast<vekImage *>(a0.ptr);
    vekDestroyImage(&record);
    rt::invalidate(a0.ptr);
}
CODE
my $generatedClean = code(<<'CODE');
void release_p_vekPlane(void *record, [[maybe_unused]] Py_ssize_t count) {
    auto *r = static_cast<vekPlane *>(record);
    vekDestroyPlane(&r);
}
PyObject *e_delete_Image(PyObject *, PyObject *args) {
    rt::dispose(a0.ptr, [](void *r, Py_ssize_t) {
        auto *record = static_cast<vekImage *>(r);
        vekDestroyImage(&record);
    });
    rt::dispose(a0.ptr, &rt::releaseBlock);
}
CODE
{
    my %names = (releaseNames($faults), releaseNames($clean), releaseNames($generatedClean),
                 releaseRecord => 1, release => 1);
    my @seen = sort { $a <=> $b } map { /^(\d+)/ } scan($faults, 0, \%names, 1);
    my @wrong = (scan($clean, 0, \%names, 1), scan($generatedClean, 1, \%names, 1));
    my @generated = map { /^(\d+)/ } scan($generatedFault, 1, \%names, 1);
    my @expected = (2, 3, 4, 5, 5, 6, 7);
    if ("@seen" ne "@expected" || @wrong || "@generated" ne "3") {
        print "the pattern misses faults or flags sound code: faults at lines @seen (want @expected), ",
              "generated @generated (want 3)\n", map("  clean $_\n", @wrong);
        exit 1;
    }
}

my @files = split /\n/, `find python/runtime python/ext -type f \\( -name '*.cpp' -o -name '*.hpp' \\) | sort`;
my @generated;
if ($ENV{BUILD}) {
    @generated = split /\n/, `find "$ENV{BUILD}/python" -path '*_generated/*.cpp' 2>/dev/null | grep -v CMakeFiles | sort`;
    if (!@generated) {
        print "no generated entries under $ENV{BUILD}/python\n";
        exit 1;
    }
}
my %text = map { $_ => code(do { local (@ARGV, $/) = ($_); <> }) } @files, @generated;
my %names = map { releaseNames($text{$_}) } keys %text;
my ($disposes, @bad) = (0);
for my $f (@files, @generated) {
    my (undef, $found) = withoutBodies($text{$f}, 1);
    $disposes += $found;
    push @bad, map("$f:$_", scan($text{$f}, (grep { $_ eq $f } @generated) ? 1 : 0, \%names, 1));
}
if ($disposes != 1) {
    print "expected the one definition of dispose in python/runtime, found $disposes\n";
    exit 1;
}
if (@bad) {
    print "records released outside rt::dispose (python/runtime/record_pointer.cpp):\n", map("$_\n", @bad);
    exit 1;
}
printf "record releases ok: %d releases known, called only by dispose, in %d files\n", scalar(keys %names),
       scalar(@files) + scalar(@generated);
PERL
