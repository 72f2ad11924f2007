#!/usr/bin/perl
# Writes the version script of libvostrel-platform: it exports what the
# public headers (platform/*/include/platform/*.h) declare and keeps every
# other symbol local, so a call or class added to a public header is
# exported without editing a list, and a helper declared in an internal
# header or a source file is not.
#
#   public-exports.pl <output> <header>...
#
# What counts as declared, read from the headers at namespace scope (the
# file, a namespace block, an extern "C" block):
#   - a class or struct definition: its members, type information and
#     virtual table (nested classes are members);
#   - a function declaration: its name, both as a C symbol and as a C++
#     function of any signature;
#   - an extern variable: its name.
# Inline and constexpr definitions need no symbol; macros, typedefs, using
# declarations and templates are skipped.
use strict;
use warnings;

my ($output, @headers) = @ARGV;
die "usage: $0 <output> <header>...\n" unless defined $output && @headers;

my (%cNames, %cxxClasses, %cxxFunctions);

for my $header (@headers) {
  open(my $in, '<', $header) or die "$header: $!\n";
  my $text = do { local $/; <$in> };
  close $in;
  $text =~ s{/\*.*?\*/}{ }gs;                 # block comments
  $text =~ s{//[^\n]*}{}g;                    # line comments
  $text =~ s{^[ \t]*#(?:[^\n]*\\\n)*[^\n]*}{}mg;  # preprocessor lines, continued ones too
  $text =~ s{"(?:[^"\\\n]|\\.)*"}{""}g;       # string literals ("C" of extern "C" goes too)
  $text =~ s{'(?:[^'\\\n]|\\.)*'}{''}g;

  # Scopes: each entry is a namespace prefix ("vostrel::ae::"), or undef
  # for a scope whose contents are not at namespace level (a class body, a
  # function body, an enumeration, an initializer).
  my @scopes = ('');
  my $statement = '';
  for my $piece (split /([{};])/, $text) {
    if ($piece eq '{') {
      my $head = $statement;
      $statement = '';
      my $prefix = $scopes[-1];
      if (!defined $prefix) {
        push @scopes, undef;
      } elsif ($head =~ /\bnamespace\s+([\w:]+)\s*$/) {
        push @scopes, "$prefix$1::";
      } elsif ($head =~ /\bnamespace\s*$/) {
        push @scopes, undef;                  # an anonymous namespace
      } elsif ($head =~ /\bextern\s*""\s*$/) {
        push @scopes, $prefix;                # extern "C" { ... }
      } elsif ($head =~ /^\s*(?:typedef\s+)?(?:class|struct|union)\s+(?:\[\[[^\]]*\]\]\s*)?(\w+)/ &&
               $head !~ /\btemplate\b/) {
        $cxxClasses{"$prefix$1"} = 1;
        push @scopes, undef;
      } else {
        if ($head =~ /\(/ && $head !~ /\b(?:inline|constexpr|template)\b/) {
          declare($prefix, $head);            # a function defined here: still a symbol
        }
        push @scopes, undef;
      }
    } elsif ($piece eq '}') {
      pop @scopes if @scopes > 1;
      $statement = '';
    } elsif ($piece eq ';') {
      my $prefix = $scopes[-1];
      declare($prefix, $statement) if defined $prefix;
      $statement = '';
    } else {
      $statement .= $piece;
    }
  }
}

sub declare {
  my ($prefix, $declaration) = @_;
  $declaration =~ s/^\s+|\s+$//g;
  return if $declaration eq '';
  return if $declaration =~ /^(?:using|typedef|template|friend|static_assert|namespace|class|struct|union|enum)\b/;
  return if $declaration =~ /\b(?:inline|constexpr)\b/;
  return if $declaration =~ /^[A-Z_0-9]+\s*\(/;    # a macro's use
  if ($declaration =~ /^(?:[^(]*?[\s*&])?(~?\w+)\s*\(/) {
    my $name = $1;
    return if $name =~ /^(?:operator|decltype|alignas|__attribute__)$/;
    return if $declaration =~ /\(\s*\*/ && $declaration !~ /^[^(]*\w\s*\(/;  # a function pointer
    $cNames{$name} = 1 if $prefix eq '';
    $cxxFunctions{"$prefix$name"} = 1;
  } elsif ($declaration =~ /^extern\b.*?(\w+)\s*(?:\[[^\]]*\]\s*)?$/s) {
    $cNames{$1} = 1 if $prefix eq '';
    $cxxFunctions{"$prefix$1"} = 1;              # a variable: its demangled name is the name
  }
}

open(my $out, '>', "$output.tmp") or die "$output.tmp: $!\n";
print $out "/* Made by platform/public-exports.pl from the public headers: do not edit. */\n{\n  global:\n";
print $out "    $_;\n" for sort keys %cNames;
print $out "    extern \"C++\" {\n";
for my $class (sort keys %cxxClasses) {
  print $out "      $class\::*;\n";
  print $out "      \"$_ $class\";\n" for ('typeinfo for', 'typeinfo name for', 'vtable for', 'VTT for');
}
# A function of any signature: the name, then anything but more of a name.
# A variable: the name alone.
print $out "      $_\[!A-Za-z0-9_]*;\n      \"$_\";\n" for sort keys %cxxFunctions;
print $out "    };\n  local:\n    *;\n};\n";
close $out or die "$output.tmp: $!\n";
rename("$output.tmp", $output) or die "$output: $!\n";
