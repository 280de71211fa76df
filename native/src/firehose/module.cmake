# The post capture listener: Jetstream reading, link acceptance, capture
# rules, the capture queue and its writer, the connection loop and its
# commands.
tolvane_module(tolvane_firehose FOLDER firehose
  SOURCES control.cpp jetstream.cpp listener.cpp rules.cpp supported.cpp writer.cpp)
target_link_libraries(tolvane_firehose
  PUBLIC tolvane_links tolvane_database tolvane_app tolvane_platform tolvane_semantic
  PRIVATE ICU::uc ICU::i18n ICU::data OpenSSL::SSL OpenSSL::Crypto)
target_link_libraries(tolvane_lib PUBLIC tolvane_firehose)
