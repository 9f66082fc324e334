#!/bin/sh
# Fails where code of the library or of the Python module could leave a forked child waiting for
# ever, or make a fork wait for the host's I/O:
# - an OpenMP critical section or an OpenMP lock (omp critical, omp_set_lock): GNU OpenMP's locks
#   are plain words that a child inherits held when another thread was inside, and that no fork
#   handler can take; use an atomic, a merge after the loop, an ordered loop, or a lock of the
#   library's (src/core/detail/locks.hpp);
# - a lock held around a call that writes a stream or a file (the stdio and POSIX writers, zlib's,
#   the library's own vekWrite..., vekPrint..., write... and print... helpers, its warnings and
#   errors, an OutputFile): a lock that the fork handler takes would make every fork wait for the
#   host's I/O, and one that it leaves alone must be freed in the child.
# A lock is held from a guard's declaration (HolderLockHold, ListHold, std::lock_guard, unique_lock,
# scoped_lock, or an object of a class that keeps such a guard as a member) to the end of its
# block, or from x.lock() to x.unlock() (pthread_mutex_lock to pthread_mutex_unlock).
# A comment "Safe across I/O:" with the reason, on the line of the section or lock or on one of the
# three lines before it, accepts one that is safe (a lock that the fork handler leaves alone and a
# child frees, for instance).
# What it matches is the text of the source: the names written between a lock and its release, not
# what the functions called there do in their turn. A lock held around a call of a helper whose name
# is not among the writers above, which writes or waits inside, passes unseen: keep the calls made
# under a library lock to a few lines whose every callee is known not to write.
set -eu
root="$1"
cd "$root"
exec perl - <<'PERL'
use strict;
use warnings;

my $marker = qr/Safe across I\/O:/;
my $guardTypes = qr/HolderLockHold|ListHold|std::lock_guard\s*<[^<>;]*>|std::unique_lock\s*<[^<>;]*>|std::scoped_lock(?:\s*<[^<>;]*>)?/;
my $writers = qr/\b(fwrite|fputs|fputc|putc|putchar|puts|v?f?printf|dprintf|write|pwrite|writev|pwritev|fflush|fsync|fdatasync|sendfile|copy_file_range|gz(?:write|printf|puts|putc|flush)|vek(?:Write|Save|Print)\w*|vekWarning|vekError|fatal|write[A-Z]\w*|print[A-Z]\w*)\s*\(|\bOutputFile(?:::appending)?\s*(?:\w+\s*)?[({]/;

# The text with comments, strings and characters blanked out (line breaks kept). Each candidate
# character is tried in place: one pattern over the whole text, whose raw-string branch starts with
# a letter, would try every position of it.
sub codeOf {
    my ($text) = @_;
    my $code = $text;
    while ($text =~ m{[/"'R]}g) {
        my $at = $-[0];
        pos($text) = $at;
        if ($text =~ m{\G(?://[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:[^"\\\n]|\\.)*"|'(?:[^'\\\n]|\\.)*')}gcs) {
            my $len = $+[0] - $at;
            (my $blank = substr($text, $at, $len)) =~ tr/\n/ /c;
            substr($code, $at, $len) = $blank;
        } else {
            pos($text) = $at + 1;
        }
    }
    return $code;
}

sub lineAt { my ($text, $pos) = @_; return 1 + (substr($text, 0, $pos) =~ tr/\n//); }

# A source file: its code, the closing brace of each opening one, and the opening ones in order.
sub parse {
    my ($text) = @_;
    my $code = codeOf($text);
    my (%close, @stack, @opens);
    while ($code =~ /[{}]/g) {
        my $p = $-[0];
        if (substr($code, $p, 1) eq '{') {
            push @stack, $p;
            push @opens, $p;
        } elsif (@stack) {
            $close{pop @stack} = $p;
        }
    }
    # The bodies of classes, by their opening brace.
    my %classes;
    while ($code =~ /\b(?:class|struct)\s+(\w+)[^;{}()]*\{/g) {
        $classes{$+[0] - 1} = $1;
    }
    return {text => $text, code => $code, close => \%close, opens => \@opens, classes => \%classes};
}

# The opening brace of the innermost block that holds position $pos (-1 for none).
sub enclosing {
    my ($f, $pos) = @_;
    my $opens = $f->{opens};
    for (my $k = $#$opens; $k >= 0; $k--) {
        my $o = $opens->[$k];
        next if $o >= $pos;
        my $c = $f->{close}{$o};
        return $o if !defined $c || $c >= $pos;
    }
    return -1;
}

# The end of the block that holds position $pos: the '}' that closes it, or the end of the code.
sub blockEnd {
    my ($f, $pos) = @_;
    my $o = enclosing($f, $pos);
    my $c = $o >= 0 ? $f->{close}{$o} : undef;
    return defined $c ? $c : length $f->{code};
}

# The classes that keep a guard as a member: an object of one holds the lock for its life.
sub holderClasses {
    my ($f) = @_;
    my ($code, @names) = ($f->{code});
    while (my ($open, $name) = each %{$f->{classes}}) {
        my $end = defined $f->{close}{$open} ? $f->{close}{$open} : length $code;
        # The members, without the bodies of the member functions.
        my ($members, $i) = ('', $open + 1);
        while ($i < $end) {
            my $next = index($code, '{', $i);
            if ($next < 0 || $next >= $end) {
                $members .= substr($code, $i, $end - $i);
                last;
            }
            $members .= substr($code, $i, $next - $i) . '{}';
            $i = defined $f->{close}{$next} ? $f->{close}{$next} + 1 : $end;
        }
        push @names, $name if $members =~ /(?:^|[;{}:])\s*(?:$guardTypes)\s+\w+\s*(?:;|\{\}\s*;)/m;
    }
    return sort @names;
}

# Locks across I/O said to be safe, seen by scan.
my $safeSeen = 0;

# The findings in one source file, each "line: what".
sub scan {
    my ($f, @moreHolders) = @_;
    my $code = $f->{code};
    my @lines = split /\n/, $f->{text}, -1;
    my $accepted = sub {
        my ($line) = @_;
        for my $l (($line > 3 ? $line - 3 : 1) .. $line) {
            return 1 if defined $lines[$l - 1] && $lines[$l - 1] =~ $marker;
        }
        return 0;
    };
    my @found;
    while ($code =~ /\bomp(?:([ \t]+critical\b)|_set(?:_nest)?_lock\s*\()/g) {
        my ($at, $pragma) = ($-[0], defined $1);
        my $start = rindex($code, "\n", $at) + 1;
        next if $pragma && substr($code, $start, $at - $start) !~ /^[ \t]*#[ \t]*pragma[ \t]+$/;
        my $line = lineAt($code, $at);
        push @found, "$line: an OpenMP critical section or lock" unless $accepted->($line);
    }
    my @holders = (holderClasses($f), @moreHolders);
    my $holderTypes = @holders ? join('|', map { quotemeta } @holders) : '(?!)';
    my @regions;
    # A guard declared in a block (a member of a class is its holder's business).
    while ($code =~ /\b(?:HolderLockHold|ListHold|lock_guard|unique_lock|scoped_lock|$holderTypes)\b(?:\s*<[^<>;]*>)?\s+\w+\s*[({;]/g) {
        my ($at, $after) = ($-[0], $+[0]);
        my $from = $at > 100 ? $at - 100 : 0;
        next unless substr($code, $from, $at - $from) =~ /(?:^|[;{}])\s*(?:const\s+)?(?:\w+::)*$/;
        my $open = enclosing($f, $at);
        next if $open >= 0 && exists $f->{classes}{$open};
        push @regions, [$at, blockEnd($f, $after)];
    }
    # x.lock() to x.unlock(), pthread_mutex_lock(&x) to pthread_mutex_unlock(&x).
    while ($code =~ /\b(pthread_mutex_)?lock\s*\(\s*&?\s*(\w*)/g) {
        my ($at, $after, $pthread, $name) = ($-[0], $+[0], defined $1, $2);
        my $from = $at > 100 ? $at - 100 : 0;
        if (!$pthread) {
            next unless $name eq '' && substr($code, $from, $at - $from) =~ /\b(\w+)\s*(?:\.|->)\s*$/;
            $name = $1;
        }
        next if $name eq '';
        my $rest = substr($code, $after);
        my $end = $rest =~ /\b\Q$name\E\s*(?:\.|->)\s*unlock\s*\(|\bpthread_mutex_unlock\s*\(\s*&?\s*\Q$name\E\b/
            ? $after + $-[0] : blockEnd($f, $after);
        push @regions, [$at, $end];
    }
    for my $r (@regions) {
        my ($at, $end) = @$r;
        my $held = substr($code, $at, $end - $at);
        next unless $held =~ $writers;
        my $what = defined $1 ? "$1(" : 'OutputFile';
        my $line = lineAt($code, $at);
        if ($accepted->($line)) {
            $safeSeen++;
        } else {
            push @found, "$line: a lock held across $what";
        }
    }
    return sort { ($a =~ /^(\d+)/)[0] <=> ($b =~ /^(\d+)/)[0] } @found;
}

sub slurp { my ($path) = @_; open(my $fh, '<', $path) or die "$path: $!"; local $/; return scalar <$fh>; }

# The pattern must find what it is meant to find, or it finds nothing: a sample of each fault, and
# sound code it must leave alone.
my $faults = <<'CODE';
#pragma omp critical(records)
{ n++; }
void a() {
    const HolderLockHold hold(g_lock);
    if (!writeFeatureRecord(r, n, 1, fp)) failed = true;
}
void b() { std::lock_guard<std::mutex> g(m); std::fprintf(stderr, "x"); }
void c() { g_lock.lock(); vekWriteImageByExt(img, "%s", path); g_lock.unlock(); }
struct Turn { HolderLockHold turn_; int x = 0; };
void d() { Turn t; OutputFile out(path); }
void e() { pthread_mutex_lock(&m); fputs("x", fp); pthread_mutex_unlock(&m); }
void f() { omp_set_lock(&l); }
CODE
my $clean = <<'CODE';
void a() {
    { const HolderLockHold hold(g_lock); n++; }
    std::fprintf(stderr, "after the lock");
}
void b() { g_lock.lock(); n++; g_lock.unlock(); std::fwrite(p, 1, n, fp); }
void c() {
    // Safe across I/O: the fork handler leaves this lock alone and a child frees it.
    const HolderLockHold turn(g_debug);
    writeDebugImage(img, path, fn);
}
class Holder { std::mutex m_; void f() { const std::lock_guard<std::mutex> g(m_); n++; } };
// #pragma omp critical   std::lock_guard<std::mutex> g(m); fprintf(fp, "x");
const char *s = "#pragma omp critical";
#pragma omp atomic update
n++;
CODE
my @seen = scan(parse($faults));
my @wrong = scan(parse($clean));
my @expected = (1, 4, 7, 8, 10, 11, 12);
if (join(' ', map { /^(\d+)/ } @seen) ne join(' ', @expected) || @wrong || $safeSeen != 1) {
    print "the pattern misses faults or flags sound code:\n", map("  fault $_\n", @seen), map("  clean $_\n", @wrong);
    exit 1;
}

my @files = split /\n/, `find src python/ext python/runtime -type f \\( -name '*.c' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \\) 2>/dev/null | sort`;
# Classes that keep a guard are used in other files than their own only through their headers;
# they are looked for in every file.
my @parsed = map { parse(slurp($_)) } @files;
my @holders = map { holderClasses($_) } @parsed;
my @bad;
$safeSeen = 0;
for my $k (0 .. $#files) {
    push @bad, map("$files[$k]:$_", scan($parsed[$k], @holders));
}
if (@bad) {
    print "OpenMP critical sections or locks, or locks held across a write to a stream or a file",
          " (say why one is safe in a comment \"Safe across I/O:\" at it):\n", map("$_\n", @bad);
    exit 1;
}
# The library's own lock across I/O (the shared debug images) must be seen, or nothing is.
if ($safeSeen < 1) {
    print "the pattern sees no lock across I/O in the library, not even those said to be safe\n";
    exit 1;
}
print "locks ok: no OpenMP critical section or lock, and no lock across I/O but the $safeSeen said to be safe\n";
PERL
