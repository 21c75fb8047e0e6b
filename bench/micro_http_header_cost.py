#!/usr/bin/python3
"""Instructions spent in header-map code per benchmark iteration, from a
callgrind output file of a micro-benchmark.

Header-map code: the members of ug::http::HeaderMap and the free helpers of
http/header_map.hpp. Its cost is their own instructions plus everything they
call outside that set (malloc, memcpy, memchr). Iterations are the calls of a
marker function that runs once per iteration. Not counted: the one copy of a
buffered head into the map, which the header block reader makes (a memcpy of
at most 2048 bytes, called from http/header_block.cpp).

    cmake --preset release && cmake --build --preset release
    valgrind --tool=callgrind --callgrind-out-file=cg.out \\
        build/release/bench/micro_front_request_parser \\
        --benchmark_filter=BM_ParseBrowserHead --benchmark_min_time=0.05
    bench/micro_http_header_cost.py cg.out check_request_head

Markers used for the road of a proxied GET: BM_ParseBrowserHead
check_request_head; BM_OutgoingRequest outgoing_request; BM_AnswerCleanUp
remove_hop_by_hop_answer; BM_ExchangeOfHeads finish_answer_head.
"""
import collections
import re
import sys

FAMILY = re.compile(
    r'ug::http::(HeaderMap::|canonical_key|list_has_token|first_value_has_token|append_header_lines|'
    r'append_sorted_lines|append_clean_value|trim_space|trim_blanks|equal_fold|is_token|ascii_lower|well_known_name|'
    r'\(anonymous namespace\)::(canonical_into|canonical_bytes|canonical_known|token_equal|put_clean|'
    r'name_prefix|keyed_less|same_bytes|copy_checked|copy_name|trim_for_line|sort_key|load_short|store_short|'
    r'ends_clean|put_field|copy_counting_line_ends))|'
    r'void ug::http::append_header_lines')


def main(path, marker):
    names = {}

    def name_of(tok):
        m = re.match(r'\((\d+)\)(?: (.*))?$', tok)
        if not m:
            return tok
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names[m.group(1)]

    own = collections.Counter()   # instructions of the function itself
    out = collections.Counter()   # inclusive cost of its calls out of the family
    calls = collections.Counter()
    fn = callee = None
    cost_of_call = False
    total = 0
    for line in open(path):
        line = line.rstrip('\n')
        if line.startswith('fn='):
            fn = name_of(line[3:])
        elif line.startswith('cfn='):
            callee = name_of(line[4:])
        elif line.startswith('calls='):
            calls[callee] += int(line[6:].split()[0])
            cost_of_call = True
        elif line[:1].isdigit() or line[:1] in '+-*':
            parts = line.split()
            if len(parts) < 2:
                continue
            cost = int(parts[1])
            if cost_of_call:
                if FAMILY.search(fn or '') and not FAMILY.search(callee or ''):
                    out[fn] += cost
                cost_of_call = False
            else:
                own[fn] += cost
                total += cost
    family = {f for f in set(own) | set(out) if f and FAMILY.search(f)}
    # The marker itself, not every function whose name holds it
    # (fill_outgoing_request is no outgoing_request).
    mark = re.compile(r'(^|::)' + re.escape(marker) + r'($|[(<\s])')
    n = sum(c for f, c in calls.items() if f and mark.search(f))
    if n == 0:
        sys.exit(f'no calls of {marker}')
    cost = sum(own[f] + out[f] for f in family)
    print(f'{path}: {n} iterations; header map {cost / n:.0f} Ir per iteration; '
          f'whole program {total / n:.0f} Ir per iteration (start-up included)')
    for f in sorted(family, key=lambda f: -(own[f] + out[f]))[:10]:
        print(f'  {(own[f] + out[f]) / n:8.0f}  {f[:120]}')


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
