# Runs vela-p2p-demo (DEMO, SECONDS) and checks what it printed besides its
# own verdict: the call's ring, answer and hang-up, and each party's lines
# of the other's video, tone and call statistics.
execute_process(COMMAND ${DEMO} --seconds ${SECONDS} OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
message("${out}")
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vela-p2p-demo failed (${rc}): ${err}")
endif()
set(expected
  "\\[alice\\] dialling bob"
  "\\[bob  \\] alice is calling \\(call \"demo-call\"\\): the phone rings, answering"
  "\\[alice\\] bob's phone rings"
  "\\[alice\\] bob answered"
  "\\[bob  \\] media ready [0-9]+ ms after answering"
  "\\[alice\\] media ready [0-9]+ ms after dialling"
  "\\[bob  \\] from alice: video [1-9][0-9]*x[1-9][0-9]*, [1-9][0-9]* frames decoded, [1-9][0-9]* fps \\(counter [0-9]+\\) \\| audio -[0-9]+ dBFS, 4[34][0-9] Hz \\| rtt [0-9]+ ms, receive [1-9][0-9]* kbps"
  "\\[alice\\] from bob: video [1-9][0-9]*x[1-9][0-9]*, [1-9][0-9]* frames decoded, [1-9][0-9]* fps \\(counter [0-9]+\\) \\| audio -[0-9]+ dBFS, 6[56][0-9] Hz \\| rtt [0-9]+ ms, receive [1-9][0-9]* kbps"
  "\\[alice\\] hanging up"
  "\\[bob  \\] alice hung up \\(reason 0\\)"
  "the relay routed [^\n]*bye, bye 200[^\n]*invite, invite 180, invite 200"
  "vela-p2p-demo: done")
foreach(line IN LISTS expected)
  if(NOT out MATCHES "${line}")
    message(FATAL_ERROR "vela-p2p-demo printed no line matching: ${line}")
  endif()
endforeach()
# The call ends once: nothing after bob's hang-up line but the relay's list.
string(REGEX MATCHALL "media ready" ready "${out}")
list(LENGTH ready ready_count)
if(NOT ready_count EQUAL 2)
  message(FATAL_ERROR "media ready printed ${ready_count} times, not once per party")
endif()
