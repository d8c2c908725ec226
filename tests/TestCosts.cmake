# Seconds each of the slower tests took in a full run of ./scripts/test on a
# loaded machine (8 processors, other builds beside it). ctest starts the
# tests of highest COST first, so with these the long ones begin at once
# instead of in the order they were declared, and none starts near the end
# of a run to hold it up alone. Tests not listed cost 0 and fill the gaps.
# brix_add_test looks each new test up here (name, then seconds).
set(brix_test_costs
  gpki_gate                                    400
  integration_gpki_xml_large                   330
  integration_crypto_pkcs7                     400
  integration_crypto_codec_probe               400
  http_front                                   274
  http_concurrent                              254
  integration_crypto_keys_oneshot_oracle       226
  integration_crypto_text                      208
  integration_crypto_probe                     200
  integration_crypto_ocsp                      190
  components_side_by_side                      168
  http_guard                                   167
  integration_crypto_pkcs7_envelope            162
  integration_crypto_keys_cipher_oracle        148
  integration_crypto_keys_keys_oracle          139
  integration_crypto_keys_bundle_cases         118
  integration_crypto_keys_kdf_oracle           107
  integration_crypto_crl_bags                  107
  integration_crypto_pkcs7_agreement           106
  e2e_gpki_chromium_token                      104
  integration_crypto_keys_p12_oracle           102
  integration_ipc                              101
  integration_crypto_builders                  98
  integration_capi_sign                        93
  http_tls                                     89
  e2e_gpki_xml_sign                            88
  integration_crypto_codesign                  87
  integration_capi_pfx                         80
  http_life                                    76
  crypto_pkcs7_fixtures                        72
  integration_worker                           71
  e2e_gpki_cert_methods                        70
  integration_capi_oracle                      66
  e2e_http_adapter                             64
  e2e_gpki_chromium_sign                       63
  http_folders                                 63
  http_startup                                 60
  integration_p11_token_probe                  58
  integration_xmldsig_sign                     57
  integration_monitor                          51
  integration_gpki_cert_choice                 47
  integration_service_real_adapters            46
  integration_json_probe                       44
  e2e_install                                  43
  integration_json_cipher_oracle               38
  integration_ui_demo_shots                    35
  e2e_webatm_chromium_tac                      34
  integration_gpki_sign_methods                33
  integration_gpki_card_layer                  33
  integration_webatm_tac                       29
  integration_adapters                         28
  e2e_http_chromium_worker_trust               27
  integration_monitor_desktop                  26
  integration_gpki_mutex                       25
  integration_p11_objects                      24
  integration_session_program                  24
  integration_gpki_token_methods               24
  integration_pcsc_card                        23
  e2e_http_chromium                            23
  integration_crypto_openssl                   23
  integration_ui_gtk                           23
  integration_capi_lookup                      22
  integration_ole_component                    22
  unit_crypto_codec                            21
  unit_crypto_pkcs7                            21
  integration_capi_objects                     20
  e2e_run_tree                                 90
  e2e_readme_codes                             90
  integration_program_usage                    66
)
