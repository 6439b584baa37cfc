# Message catalogues: "kelo" for the front end and the shared library,
# "keloers" for the policy language, the editor and the replayer.
find_program(XGETTEXT xgettext)
find_program(MSGFMT msgfmt)
find_program(MSGMERGE msgmerge)

# kelo_text_domain(target domain): messages of TARGET are looked up in DOMAIN.
function(kelo_text_domain target domain)
  target_compile_definitions(${target} PRIVATE KELO_TEXT_DOMAIN="${domain}")
endfunction()
