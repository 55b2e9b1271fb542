#!/usr/bin/perl
# The verdict of scripts/test.sh over all its stages, from the results each
# stage left in one folder:
#
#   STAGE.xml   ctest's JUnit file (ctest --output-junit) of that stage
#   STAGE.txt   lines "passed|failed|skipped NAME [REASON]" of a stage that is
#               not ctest (the fuzz targets) or of a stage's own steps (a build
#               that failed)
#   STAGE.status  ctest's exit status: not 0 with no failed test in the JUnit
#               file (ctest could not start, or stopped) counts as one failure
#
# A test counts once per stage it ran in. It prints the skipped tests with
# their reasons, the failed ones, and last the closing line
# "N passed, N failed" (", N skipped" after it when any). Exits 1 when anything
# failed or when a stage left no result at all, else 0.
#
#   perl scripts/test_summary.pl RESULTS_FOLDER STAGE...
#
# Only perl-base (Debian's essential perl): no modules.
use strict;
use warnings;

my ($folder, @stages) = @ARGV;
die "usage: test_summary.pl RESULTS_FOLDER STAGE...\n" unless defined $folder && @stages;

my ($passed, $failed, $skipped) = (0, 0, 0);
my (@failures, @skips, @notes);

sub Unescape {
    my ($s) = @_;
    $s =~ s/&lt;/</g;
    $s =~ s/&gt;/>/g;
    $s =~ s/&quot;/"/g;
    $s =~ s/&apos;/'/g;
    $s =~ s/&#(\d+);/chr($1)/ge;
    $s =~ s/&#x([0-9a-fA-F]+);/chr(hex($1))/ge;
    $s =~ s/&amp;/&/g;
    return $s;
}

sub OneLine {
    my ($s) = @_;
    $s =~ s/\s+/ /g;
    $s =~ s/^ | $//g;
    return $s;
}

# Why a test skipped, from what it printed: GoogleTest's GTEST_SKIP() message,
# or else the last line a script printed before it exited with its skip code.
sub SkipReason {
    my ($out, $message) = @_;
    if ($out =~ /^[^\n]*:\d+: Skipped\n(.*?)^\[  SKIPPED \]/ms) {
        my $why = OneLine($1);
        return $why eq '' ? 'no reason given' : $why;
    }
    my @lines = grep { /\S/ } split /\n/, $out;
    return OneLine($lines[-1]) if @lines;
    return $message ne '' ? $message : 'no reason given';
}

sub ReadJUnit {
    my ($stage, $file) = @_;
    open my $in, '<', $file or return 0;
    local $/;
    my $xml = <$in>;
    close $in;
    while ($xml =~ /<testcase\b([^>]*?)(\/>|>(.*?)<\/testcase>)/gs) {
        my ($attributes, $body) = ($1, defined $3 ? $3 : '');
        my ($name) = $attributes =~ /\bname="([^"]*)"/;
        my ($status) = $attributes =~ /\bstatus="([^"]*)"/;
        $name = Unescape(defined $name ? $name : '?');
        $status = defined $status ? $status : '';
        my ($out) = $body =~ /<system-out>(.*?)<\/system-out>/s;
        $out = Unescape(defined $out ? $out : '');
        my ($message) = $body =~ /<skipped message="([^"]*)"/;
        $message = Unescape(defined $message ? $message : '');
        if ($status eq 'run') {
            $passed++;
            # A QTest program is one ctest test; a function it skipped is
            # named here, and the program counts as passed.
            while ($out =~ /^SKIP\s+: (\S+)\s+(.*)$/mg) {
                push @notes, "$stage $name: $1: " . OneLine($2);
            }
        } elsif ($status eq 'disabled') {
            $skipped++;
            push @skips, "$stage $name: disabled";
        } elsif ($status eq 'notrun' && $message =~ /^SKIP_(REGULAR_EXPRESSION_MATCHED|RETURN_CODE)/) {
            $skipped++;
            push @skips, "$stage $name: " . SkipReason($out, $message);
        } else {
            # A failure, or a test ctest could not start at all.
            $failed++;
            push @failures, "$stage $name" . ($message ne '' ? ": $message" : '');
        }
    }
    return 1;
}

sub ReadLines {
    my ($stage, $file) = @_;
    open my $in, '<', $file or return 0;
    while (my $line = <$in>) {
        chomp $line;
        next unless $line =~ /^(passed|failed|skipped)\s+(\S+)\s*(.*)$/;
        my ($verdict, $name, $reason) = ($1, $2, $3);
        if ($verdict eq 'passed') {
            $passed++;
        } elsif ($verdict eq 'failed') {
            $failed++;
            push @failures, "$stage $name" . ($reason ne '' ? ": $reason" : '');
        } else {
            $skipped++;
            push @skips, "$stage $name: " . ($reason ne '' ? $reason : 'no reason given');
        }
    }
    close $in;
    return 1;
}

for my $stage (@stages) {
    my $failedBefore = $failed;
    my $found = ReadJUnit($stage, "$folder/$stage.xml");
    $found = ReadLines($stage, "$folder/$stage.txt") || $found;
    if (open my $in, '<', "$folder/$stage.status") {
        my $status = <$in>;
        close $in;
        chomp $status if defined $status;
        if (defined $status && $status ne '0' && $failed == $failedBefore) {
            $failed++;
            push @failures, "$stage ctest: exit status $status, and no test named as failed";
        }
        $found = 1;
    }
    unless ($found) {
        $failed++;
        push @failures, "$stage: the stage left no results";
    }
}

print "Skipped:\n", map { "  $_\n" } @skips if @skips;
print "Skipped inside a test program that passed:\n", map { "  $_\n" } @notes if @notes;
print "Failed:\n", map { "  $_\n" } @failures if @failures;
print "$passed passed, $failed failed", ($skipped ? ", $skipped skipped" : ''), "\n";
exit($failed ? 1 : 0);
