-- The name of a recording of the audio sent to the recognizer (audio_file_name_script):
-- get_file_name() returns it. This is the built-in script; copy it, edit the copy and name it in
-- unimrcpserver.toml.

function get_file_name()
  return _channel_id
end
