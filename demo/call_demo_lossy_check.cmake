# Runs vela-call-demo over the lossy network (DEMO, CHANNEL; its 40 s
# script) and checks what it printed besides its own verdict (which holds
# the engines' sending rate falling under the capacity step and coming back
# over it): the relay's line and each engine's line in each phase of the
# script, the verdict's figures, video still arriving after the step, and
# packets rebuilt by our Reed-Solomon FEC at the engines.
execute_process(COMMAND ${DEMO} --network lossy --channel ${CHANNEL} OUTPUT_VARIABLE out ERROR_VARIABLE err
  RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vela-call-demo --network lossy failed (${rc}): ${err}")
endif()
set(figures "[0-9]+ frames, [0-9]+ freezes \\([0-9]+ in all\\), [0-9]+ FEC recoveries \\([0-9]+ in all, [0-9]+ by our Reed-Solomon FEC\\), sending [0-9]+ kbps")
set(relay "kbps through, [0-9]+ of [1-9][0-9]* datagrams lost \\([0-9]+ at the queue\\)")
set(expected
  "the media cross a lossy network: relay udp 127\\.0\\.0\\.1:[0-9]+ in front of the media server, each way 80 ms of delay and a 200 ms queue; 8 s of 5 % random loss at 2000 kbit/s, 8 s of 5 % bursty loss at 2000 kbit/s, 8 s of no loss at 600 kbit/s, 16 s of no loss at 2000 kbit/s"
  "\\[net  \\] 5 % random loss, capacity 2000 kbit/s \\| to the server [1-9][0-9]* ${relay} \\| to the engines [1-9][0-9]* ${relay}"
  "\\[net  \\] 5 % bursty loss, capacity 2000 kbit/s \\| to the server [1-9][0-9]* ${relay}"
  "\\[net  \\] no loss, capacity 600 kbit/s \\| to the server [1-9][0-9]* ${relay}"
  "\\[net  \\] no loss, capacity 2000 kbit/s \\| to the server [1-9][0-9]* ${relay}")
foreach(user alice "bob  ")
  foreach(phase "5 % random loss, capacity 2000" "5 % bursty loss, capacity 2000" "no loss, capacity 600"
                "no loss, capacity 2000")
    list(APPEND expected "\\[${user}\\] lossy network \\(${phase} kbit/s\\): ${figures}")
  endforeach()
endforeach()
list(APPEND expected
  "the engines' sending rate together \\(means of 3 s\\): up to [0-9]+ kbps before the step, [0-9]+ at its end, up to [0-9]+ after it: fell under and came back over the step's 600 kbit/s"
  "vela-call-demo: done")
foreach(line IN LISTS expected)
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "vela-call-demo --network lossy printed no line matching: ${line}")
  endif()
endforeach()
set(recovered 0)
foreach(user alice "bob  ")
  # The seconds after the step: video kept coming (a frame a second at
  # least, on average); the last line's totals.
  string(REGEX MATCHALL "\\[${user}\\] lossy network \\(no loss, capacity 2000 kbit/s\\): [0-9]+ frames[^\n]*" lines
    "${out}")
  set(frames 0)
  list(LENGTH lines seconds)
  foreach(line IN LISTS lines)
    string(REGEX MATCH ": ([0-9]+) frames, " ignored "${line}")
    math(EXPR frames "${frames} + ${CMAKE_MATCH_1}")
  endforeach()
  if(frames LESS seconds)
    message(FATAL_ERROR "${user} received ${frames} frames in the ${seconds} s after the capacity step")
  endif()
  list(GET lines -1 last)
  if(NOT last MATCHES "FEC recoveries \\(([0-9]+) in all, ([0-9]+) by our Reed-Solomon FEC\\)")
    message(FATAL_ERROR "${user}: no FEC total in the call's last line: ${last}")
  endif()
  math(EXPR recovered "${recovered} + ${CMAKE_MATCH_2}")
endforeach()
# Counted by the engines' own receivers of our FEC (the media server's
# subscriptions send it beside the video): the server's rebuilding of the
# engines' uplinks is not among them.
if(recovered EQUAL 0)
  message(FATAL_ERROR "our Reed-Solomon FEC rebuilt no packet for either engine over the lossy network")
endif()
